/*
 * Covers AttachmentCapabilities::validate, which checks that a declaration is consistent in itself
 * before any file is compared with it. An unsupported declaration has to give a reason, and a
 * supported one has to name concrete MIME types, positive limits and, for images, a pixel limit.
 * The tests start from a declaration that passes, break one or two fields and compare the message,
 * which also shows which rule is applied first.
 */
#include <gtest/gtest.h>

#include <string>

#include "adapter_protocol/attachment.hpp"

namespace adapter_protocol::capabilities {
namespace {

// The pixel limit of 0 is valid only while the list has no image type, so tests that add one must
// raise it to get "ok".
AttachmentCapabilities supported_declaration(std::vector<std::string> mime_types) {
  AttachmentCapabilities caps;
  caps.supported = true;
  caps.mime_types = std::move(mime_types);
  caps.max_count = 4;
  caps.max_total_bytes = 1000;
  caps.max_file_bytes = 500;
  caps.max_image_pixels = 0;
  return caps;
}

std::string failure(const AttachmentCapabilities& caps) {
  auto result = caps.validate();
  return result ? std::string("ok") : std::string(result.error());
}

TEST(AttachmentValidate, UnsupportedNeedsANonBlankReasonAndNothingElse) {
  AttachmentCapabilities caps;  // every limit 0, no MIME types
  caps.unsupported_reason = "This adapter has not advertised attachment support.";
  EXPECT_EQ(failure(caps), "ok");

  // The blanks include the ideographic, no-break and em spaces, so a check for ASCII white space
  // alone would take them for a reason.
  for (const char* blank : {"", " \t ", "\u3000", "\u00a0\u2003\n"}) {
    caps.unsupported_reason = blank;
    EXPECT_EQ(failure(caps), "unsupported attachments require a reason") << blank;
  }
  caps.unsupported_reason.reset();
  EXPECT_EQ(failure(caps), "unsupported attachments require a reason");
  // Blank characters around real text do no harm; one visible character is enough.
  caps.unsupported_reason = "\u3000x\u3000";
  EXPECT_EQ(failure(caps), "ok");
}

TEST(AttachmentValidate, MimeTypesMustBeConcrete) {
  // Each entry is placed after a good "text/plain", so these cases also show that one bad entry
  // fails the whole list. Wildcards, parameters, empty halves, a second slash, spaces and
  // non-ASCII letters are refused.
  const char* refused[] = {
      "image/*", "*/*",         "text/plain; charset=utf-8", "image",  "/png", "image/",
      "a/b/c",   "text/ plain", "text/pl\xc3\xa4in",         "te xt/a"};
  for (const char* mime : refused) {
    EXPECT_EQ(failure(supported_declaration({"text/plain", mime})),
              "attachment MIME types must be concrete type/subtype values")
        << mime;
  }
  const char* accepted[] = {"image/svg+xml", "application/octet-stream", "TEXT/Plain",
                            "a!#$&+-.^_/z9"};
  for (const char* mime : accepted) {
    auto caps = supported_declaration({mime});
    // Needed for "image/svg+xml", which would otherwise fail the pixel rule; the other types pass
    // with a positive limit too.
    caps.max_image_pixels = 1;
    EXPECT_EQ(failure(caps), "ok") << mime;
  }
  // A supported declaration with no types gets the same message as one with a bad type.
  EXPECT_EQ(failure(supported_declaration({})),
            "attachment MIME types must be concrete type/subtype values");
}

TEST(AttachmentValidate, RulesApplyInOrder) {
  // A bad MIME entry is reported before a zero count.
  auto caps = supported_declaration({"image/*"});
  caps.max_count = 0;
  EXPECT_EQ(failure(caps), "attachment MIME types must be concrete type/subtype values");

  // Pointers to members let one loop zero each byte limit in turn. The declaration is rebuilt each
  // time, so a single zero must be enough to fail.
  for (auto zero :
       {&AttachmentCapabilities::max_total_bytes, &AttachmentCapabilities::max_file_bytes}) {
    auto limits = supported_declaration({"text/plain"});
    limits.*zero = 0;
    EXPECT_EQ(failure(limits), "attachment count and byte limits must be positive");
  }
  caps = supported_declaration({"text/plain"});
  caps.max_count = 0;
  EXPECT_EQ(failure(caps), "attachment count and byte limits must be positive");

  // An image type needs a pixel limit, whatever image-only turns say.
  for (bool image_only : {false, true}) {
    // Rebuilding puts the pixel limit back to 0, which the previous round had set to 1.
    caps = supported_declaration({"text/plain", "image/png"});
    caps.image_only_turns = image_only;
    EXPECT_EQ(failure(caps), "image support requires a positive pixel limit");
    caps.max_image_pixels = 1;
    EXPECT_EQ(failure(caps), "ok");
  }

  // Upper case is not an image type: image-only turns fail, otherwise 0 pixels is fine.
  caps = supported_declaration({"IMAGE/PNG"});
  caps.image_only_turns = true;
  EXPECT_EQ(failure(caps), "image-only turns require an image MIME type");
  caps.image_only_turns = false;
  EXPECT_EQ(failure(caps), "ok");
}

}  // namespace
}  // namespace adapter_protocol::capabilities
