// Files compiled into the program and served to its page.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace sonaline::shell {

struct Asset {
    std::string_view path;  // absolute within the page, e.g. "/index.html"
    std::span<const unsigned char> bytes;
};

class Assets {
public:
    Assets() = default;
    explicit Assets(std::vector<Asset> assets) : assets_(std::move(assets)) {}

    const Asset* find(std::string_view path) const;
    const std::vector<Asset>& all() const { return assets_; }

private:
    std::vector<Asset> assets_;
};

// The MIME type served for a path, from its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace sonaline::shell
