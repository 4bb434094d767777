/*
 * Serves the page's embedded files to the shell by looking each path up in the shared application
 * context and repackaging the response as a shell asset. A path the context does not serve yields
 * an empty result.
 */
#include "main/page_assets.hpp"

#include "context/asset_server.hpp"

namespace orbivel_desktop::main {

namespace {

class EmbeddedAssets final : public shell::AssetSource {
 public:
  explicit EmbeddedAssets(std::shared_ptr<const context::ApplicationContext> context)
      : context_(std::move(context)) {}

  std::optional<shell::Asset> find(std::string_view path) const override {
    auto served = context::serve_asset(*context_, path);
    if (!served) return std::nullopt;
    auto response = std::make_shared<context::AssetResponse>(std::move(*served));
    shell::Asset asset;
    asset.mime_type = response->content_type;
    for (const auto& [name, value] : response->headers) {
      // The shell sets the type from mime_type.
      if (name != "Content-Type") asset.headers.emplace_back(name, value);
    }
    asset.bytes = std::string_view(reinterpret_cast<const char*>(response->body.data()),
                                   response->body.size());
    // The byte view points into the heap-held response, so the asset must own that response for as
    // long as the view is read. This move comes last because it leaves the local pointer null.
    asset.keep_alive = std::move(response);
    return asset;
  }

 private:
  std::shared_ptr<const context::ApplicationContext> context_;
};

}  // namespace

std::shared_ptr<shell::AssetSource> page_assets(
    std::shared_ptr<const context::ApplicationContext> context) {
  return std::make_shared<EmbeddedAssets>(std::move(context));
}

}  // namespace orbivel_desktop::main
