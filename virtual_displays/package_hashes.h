// The pinned driver package: the SHA-256 of each file of the MttVDD package that ships in
// drivers/mttvdd, in the order the package check reads them. A changed package must change
// this table; a test recomputes the digests from the shipped files.
#pragma once

#include <array>
#include <string_view>

namespace talvex::vdd {

struct PinnedFile {
  std::string_view name;
  std::string_view sha256;
};

inline constexpr std::string_view kSettingsTemplate = "vdd_settings.xml";

inline constexpr std::array<PinnedFile, 4> PACKAGE_HASHES = {{
    {"mttvdd.cat", "68a7e851160293c5bec83dbde170768e0a01d422308972dc555c16ac1c75bc16"},
    {"MttVDD.dll", "fc398381ad7eac06099141c40ac22f7a32cfb872bea3d7d45c3f851963cdd3e8"},
    {"MttVDD.inf", "201cd5adc01acf3acc695fcef98d7db6baa0c67a2c3df043667a8826221c7c96"},
    {"vdd_settings.xml", "67fc3a0cd4d0a8ecc45cdfdd0ae0ab8e6b275bd2154e023bf426ba13fb33f2e1"},
}};

}  // namespace talvex::vdd
