// The page's channel: one JSON text per send, delivered in call order. The
// shell provides the real one; what a send reports is the caller's to ignore.
#pragma once

#include <string_view>

namespace sonaline {

class OutputChannel {
public:
    virtual ~OutputChannel() = default;
    // Returns false when the page side could not take the message.
    virtual bool send(std::string_view json) = 0;
};

}  // namespace sonaline
