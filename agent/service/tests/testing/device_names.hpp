// Device names as a device may propose them, on every road that brings one to the owner: the
// same table runs down the LAN pairing claim and the hosted access requests, so the two can
// never disagree on what the owner's screen may be asked to show.
#pragma once

#include <string>
#include <vector>

namespace orbivel_agent::testing {

struct DeviceNameCase {
  const char* label;
  std::string name;
  bool accepted;
};

inline std::vector<DeviceNameCase> device_name_cases() {
  return {
      {"plain", "Phone", true},
      {"accented", "T\u00E9l\u00E9phone", true},
      {"right-to-left mark kept", "\u200F\u05D8\u05DC\u05E4\u05D5\u05DF", true},
      {"surrounding spaces", "  Phone  ", true},
      {"hundred bytes", std::string(100, 'n'), true},
      {"empty", "", false},
      {"only spaces", "   ", false},
      {"hundred and one bytes", std::string(101, 'n'), false},
      {"line feed", "Phone\n", false},
      {"tab", "Ph\tone", false},
      {"escape", "Phone\x1B[2J", false},
      {"delete", "Phone\x7F", false},
      {"next line (C1)", "Phone\u0085", false},
      {"left-to-right embedding", "\u202APhone", false},
      {"right-to-left embedding", "\u202BPhone", false},
      {"pop directional formatting", "Phone\u202C", false},
      {"left-to-right override", "\u202DPhone", false},
      {"right-to-left override", "My \u202Eenohp", false},
      {"left-to-right isolate", "\u2066Phone", false},
      {"right-to-left isolate", "\u2067Phone", false},
      {"first strong isolate", "\u2068Phone", false},
      {"pop directional isolate", "Phone\u2069", false},
  };
}

}  // namespace orbivel_agent::testing
