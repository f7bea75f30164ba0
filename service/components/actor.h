// The authenticated caller: the operator ("admin"/"admin") or an enrolled agent (its id and
// role "agent").
#pragma once

#include <string>
#include <utility>

namespace talvex {

class Actor {
 public:
  Actor(std::string id, std::string role) : id_(std::move(id)), role_(std::move(role)) {}

  static Actor admin() { return Actor("admin", "admin"); }

  const std::string& id() const noexcept { return id_; }
  const std::string& role() const noexcept { return role_; }
  bool is_admin() const noexcept { return role_ == "admin"; }

  friend bool operator==(const Actor&, const Actor&) = default;

 private:
  std::string id_;
  std::string role_;
};

}  // namespace talvex
