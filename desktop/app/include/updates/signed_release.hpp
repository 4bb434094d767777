// What a release's signature says of it. The self-updater's document names an offer's version
// and address in text that nothing signs, so whoever serves the catalog could offer an older,
// validly signed build under a newer version number. The signature's trusted comment is covered
// by the global signature: the release pipeline writes the version and the installer file name
// there, as tab-separated "name:value" fields beside minisign's own "timestamp:", for example
// "timestamp:1767225600\tfile:Orbivel_0.5.0.AppImage\tversion:0.5.0".
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"
#include "updates/catalog.hpp"

namespace orbivel_desktop::updates {

struct SignedRelease {
  Version version;
  std::string filename;
};

// The "version" (a stable version) and "file" (an installer file name) fields of a trusted
// comment, each present once; other fields are ignored. Fails with a sentence for the log of
// tests only: callers answer with their own.
support::Result<SignedRelease> signed_release(std::string_view trusted_comment);

}  // namespace orbivel_desktop::updates
