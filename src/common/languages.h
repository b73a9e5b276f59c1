// The spoken language of a session and its translation target.
#pragma once

#include <optional>

namespace sonaline {

enum class Language { en, zh };

struct Languages {
    Language from = Language::en;
    std::optional<Language> to;  // absent: no translation

    // An absent target equals only an absent target.
    friend bool operator==(const Languages&, const Languages&) = default;
};

}  // namespace sonaline
