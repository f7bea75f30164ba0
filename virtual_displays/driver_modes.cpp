/*
 * Edits and reads the driver's XML settings, namely the monitor count and the custom resolution
 * catalogue. Each edit first checks the raw bytes for size and for DOCTYPE or ENTITY declarations.
 * It then parses them as UTF-8 with white space kept and requires a single vdd_settings root
 * without namespaces. count_xml replaces the text of the one monitors/count element, add_mode_xml
 * adds a width, height and refresh rate to the resolutions catalogue unless that mode is already
 * offered, and settings_count reads the count back after count_xml has checked the structure.
 * Edited documents are written back raw behind a fixed declaration, so untouched parts keep their
 * layout.
 */
#include "virtual_displays/driver_modes.h"

#include <algorithm>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <vector>

#include "common/text.h"
#include "virtual_displays/driver_package.h"

namespace talvex::vdd {
namespace {

constexpr const char* kCountRule = "가상 모니터 수는 1~4여야 합니다.";
constexpr const char* kCountFormat = "드라이버 설정 형식이 올바르지 않습니다.";
constexpr const char* kCountUnreadable = "드라이버 설정을 읽을 수 없습니다.";
constexpr const char* kCountMissing = "모니터 수 설정을 찾을 수 없습니다.";
constexpr const char* kModeXmlInvalid = "드라이버 설정 XML을 확인할 수 없습니다.";
constexpr const char* kDeclaration = "<?xml version='1.0' encoding='utf-8'?>\n";

// Thrown only inside add_mode_xml and turned into a single CONFIG_INVALID at its end.
struct Invalid {};

// Size and declarations are checked on the raw bytes: DOCTYPE and ENTITY in any letter case.
bool acceptable_bytes(const std::string& bytes) {
  // The size check comes first, so no uppercase copy is made of an oversized input.
  if (bytes.size() > kMaxSettingsBytes) return false;
  const std::string upper = upper_ascii(bytes);
  return upper.find("<!DOCTYPE") == std::string::npos && upper.find("<!ENTITY") == std::string::npos;
}

// Whitespace text is kept so that an edit leaves the rest of the file as it was.
bool parse(pugi::xml_document& doc, const std::string& bytes, bool keep_comments) {
  unsigned options =
      pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_wconv_attribute | pugi::parse_ws_pcdata;
  // With comments off, a document saved by count_xml loses its comments, while add_mode_xml keeps
  // them.
  if (keep_comments) options |= pugi::parse_comments;
  // The file is UTF-8; other bytes are not a settings file.
  if (!is_valid_utf8(bytes)) return false;
  if (!doc.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf8)) return false;
  // One root element and nothing but white space beside it.
  int elements = 0;
  // Top-level text must be white space, and any node kind other than an element, text or comment
  // rejects the file. A document with no root or with two roots fails the final count.
  for (const pugi::xml_node& node : doc.children()) {
    if (node.type() == pugi::node_element) {
      ++elements;
    } else if (node.type() == pugi::node_pcdata) {
      if (std::string(node.value()).find_first_not_of(" \t\r\n") != std::string::npos) return false;
    } else if (node.type() != pugi::node_comment) {
      return false;
    }
  }
  return elements == 1;
}

bool is_settings_root(const pugi::xml_node& root) {
  // A root in a namespace is another element.
  for (const pugi::xml_attribute& attribute : root.attributes()) {
    const std::string name = attribute.name();
    // A default namespace and any prefixed one both reject the root.
    if (name == "xmlns" || name.rfind("xmlns:", 0) == 0) return false;
  }
  // The name is compared whole, so a prefixed vdd_settings is not accepted.
  return std::string(root.name()) == "vdd_settings";
}

std::vector<pugi::xml_node> children(const pugi::xml_node& parent, const char* name) {
  std::vector<pugi::xml_node> found;
  for (const pugi::xml_node& child : parent.children(name)) found.push_back(child);
  return found;
}

// The element's text as an integer; white space around it allowed, nothing else.
std::optional<std::int64_t> integer_text(const pugi::xml_node& element) {
  // For example, " +42 " is trimmed to +42 and read as 42, while "4 2", "0x10" or a lone sign give
  // none. At most 18 digits are allowed, so std::stoll cannot overflow.
  std::string text = element.text().get();
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size() || text.size() - start > 18) return std::nullopt;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  return std::stoll(text);
}

std::string serialise(const pugi::xml_document& doc) {
  std::ostringstream out;
  out << kDeclaration;
  // format_raw adds no indentation, so the white space kept at parse time is the whole layout.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

void append_integer(pugi::xml_node parent, const char* name, std::int64_t value) {
  parent.append_child(name).text().set(std::to_string(value).c_str());
}

}  // namespace

Json validate_custom_mode(const Json& value) {
  // Exactly three keys are required, so an extra key is rejected. The result is a new object
  // holding only the three int64 values: width 1920, height 1080 and refresh_hz 60 pass, while
  // refresh_hz 241 fails.
  if (!value.is_object() || value.size() != 3 || !value.contains("width") || !value.contains("height") ||
      !value.contains("refresh_hz")) {
    throw VirtualDisplayError("INVALID_ARGUMENT", "가로·세로·주사율을 모두 입력하세요.");
  }
  struct Bound {
    const char* key;
    std::int64_t low;
    std::int64_t high;
  };
  Json mode = Json::object();
  for (const Bound& bound : {Bound{"width", 640, 7680}, Bound{"height", 480, 4320}, Bound{"refresh_hz", 24, 240}}) {
    const Json& field = value[bound.key];
    const auto number = json_is_integer(field) ? json_as_int64(field) : std::nullopt;
    if (!number || *number < bound.low || *number > bound.high) {
      throw VirtualDisplayError("INVALID_ARGUMENT", "사용자 지정 해상도 또는 주사율 범위를 확인하세요.");
    }
    mode[bound.key] = *number;
  }
  return mode;
}

std::int64_t count_rule(const Json& value) {
  // A value that is not an integer gives INVALID_ARGUMENT, and an integer outside 1..4, such as 0
  // or 5, gives COUNT_OUT_OF_RANGE.
  if (!json_is_integer(value)) throw VirtualDisplayError("INVALID_ARGUMENT", kCountRule);
  const auto count = json_as_int64(value);
  if (!count || *count < 1 || *count > 4) throw VirtualDisplayError("COUNT_OUT_OF_RANGE", kCountRule);
  return *count;
}

std::string count_xml(const std::string& original, const Json& count) {
  // The wanted count is checked before the file, so a bad argument is reported even when the file
  // is bad too.
  const std::int64_t wanted = count_rule(count);
  if (!acceptable_bytes(original)) throw VirtualDisplayError("CONFIG_INVALID", kCountFormat);
  pugi::xml_document doc;
  if (!parse(doc, original, false)) throw VirtualDisplayError("CONFIG_INVALID", kCountUnreadable);
  const pugi::xml_node root = doc.document_element();
  std::vector<pugi::xml_node> counts;
  // count elements are gathered across every monitors element, so two monitors elements that each
  // hold a count fail the one-element rule below. A root that is not vdd_settings leaves the list
  // empty.
  if (is_settings_root(root)) {
    for (const pugi::xml_node& monitors : root.children("monitors")) {
      for (const pugi::xml_node& element : children(monitors, "count")) counts.push_back(element);
    }
  }
  if (counts.size() != 1) throw VirtualDisplayError("CONFIG_INVALID", kCountMissing);
  // The element's own text (what precedes its first child element) is replaced; the rest stays.
  pugi::xml_node element = counts.front();
  // For example, <count> 3 </count> becomes <count>2</count> for a wanted 2. The removal stops at
  // a child element, so that element and what follows it stay.
  while (pugi::xml_node first = element.first_child()) {
    if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata) break;
    element.remove_child(first);
  }
  element.prepend_child(pugi::node_pcdata).set_value(std::to_string(wanted).c_str());
  return serialise(doc);
}

std::string add_mode_xml(const std::string& original, const Json& mode) {
  const Json custom = validate_custom_mode(mode);
  const std::int64_t width = custom["width"].get<std::int64_t>();
  const std::int64_t height = custom["height"].get<std::int64_t>();
  const std::int64_t rate = custom["refresh_hz"].get<std::int64_t>();
  if (!acceptable_bytes(original)) throw VirtualDisplayError("CONFIG_INVALID", kModeXmlInvalid);
  try {
    pugi::xml_document doc;
    if (!parse(doc, original, true)) throw Invalid{};
    const pugi::xml_node root = doc.document_element();
    if (!is_settings_root(root)) throw Invalid{};
    const std::vector<pugi::xml_node> catalogues = children(root, "resolutions");
    if (catalogues.size() != 1) throw Invalid{};

    // Rates from every global element count for every resolution, and one unreadable rate rejects
    // the whole file.
    std::vector<std::int64_t> global_rates;
    for (const pugi::xml_node& global : root.children("global")) {
      for (const pugi::xml_node& element : global.children("g_refresh_rate")) {
        const auto value = integer_text(element);
        if (!value) throw Invalid{};
        global_rates.push_back(*value);
      }
    }
    struct Entry {
      pugi::xml_node node;
      std::int64_t width;
      std::int64_t height;
      std::vector<std::int64_t> rates;
    };
    std::vector<Entry> entries;
    for (const pugi::xml_node& node : catalogues.front().children("resolution")) {
      const auto widths = children(node, "width");
      const auto heights = children(node, "height");
      // Each resolution needs exactly one width and one height, both integers, or the file is
      // rejected.
      if (widths.size() != 1 || heights.size() != 1) throw Invalid{};
      const auto w = integer_text(widths.front());
      const auto h = integer_text(heights.front());
      if (!w || !h) throw Invalid{};
      Entry entry{node, *w, *h, {}};
      for (const pugi::xml_node& element : node.children("refresh_rate")) {
        const auto value = integer_text(element);
        if (!value) throw Invalid{};
        entry.rates.push_back(*value);
      }
      entries.push_back(std::move(entry));
    }

    auto has = [](const std::vector<std::int64_t>& rates, std::int64_t value) {
      return std::find(rates.begin(), rates.end(), value) != rates.end();
    };
    // When the size is already offered at this rate, the input bytes are returned unchanged and
    // nothing is serialised.
    for (const Entry& entry : entries) {
      if (entry.width == width && entry.height == height && (has(entry.rates, rate) || has(global_rates, rate))) {
        return original;
      }
    }
    // The limit is checked before either branch, so a full catalogue refuses even a new rate for a
    // size it already lists.
    if (entries.size() >= kMaxResolutionEntries) {
      throw VirtualDisplayError("MODE_LIMIT_REACHED", "사용자 지정 해상도 목록은 최대 64개입니다.");
    }
    bool added = false;
    for (Entry& entry : entries) {
      // Only the first entry of the same size gets the new rate.
      if (entry.width == width && entry.height == height) {
        append_integer(entry.node, "refresh_rate", rate);
        added = true;
        break;
      }
    }
    if (!added) {
      pugi::xml_node catalogue = catalogues.front();
      pugi::xml_node entry = catalogue.append_child("resolution");
      append_integer(entry, "width", width);
      append_integer(entry, "height", height);
      append_integer(entry, "refresh_rate", rate);
    }
    std::string bytes = serialise(doc);
    // The grown result is checked against the same size limit that reading applies, so it can be
    // read back.
    if (bytes.size() > kMaxSettingsBytes) throw Invalid{};
    return bytes;
  } catch (const Invalid&) {
    throw VirtualDisplayError("CONFIG_INVALID", kModeXmlInvalid);
  }
}

Json settings_count(const std::string& bytes) {
  try {
    // count_xml with a count of 1 serves only as a check of the structure, and its output is
    // dropped. Any failure, and any stored count outside 1..4, gives null.
    count_xml(bytes, 1);
    pugi::xml_document doc;
    parse(doc, bytes, false);
    std::optional<std::int64_t> value;
    for (const pugi::xml_node& monitors : doc.document_element().children("monitors")) {
      // After that check exactly one count element exists, so the loop finds only it.
      if (const pugi::xml_node element = monitors.child("count")) value = integer_text(element);
    }
    if (!value || *value < 1 || *value > 4) return nullptr;
    return *value;
  } catch (const VirtualDisplayError&) {
    return nullptr;
  }
}

}  // namespace talvex::vdd
