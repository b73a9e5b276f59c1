// The page's channels as the core sees them: sends queue and return at once.
#pragma once

#include <cstdint>
#include <memory>

#include "ipc_call.h"
#include "page_queue.h"

namespace sonaline::shell {

class PageChannel : public OutputChannel {
public:
    PageChannel(std::shared_ptr<PageQueue> queue, std::uint64_t generation, std::uint64_t id)
        : queue_(std::move(queue)), generation_(generation), id_(id) {}
    bool send(std::string_view json) override { return queue_->send(generation_, id_, std::string(json)); }

private:
    std::shared_ptr<PageQueue> queue_;
    std::uint64_t generation_;
    std::uint64_t id_;
};

// Opens channels of the page that made the call.
class PageChannelOpener : public ChannelOpener {
public:
    PageChannelOpener(std::shared_ptr<PageQueue> queue, std::uint64_t generation)
        : queue_(std::move(queue)), generation_(generation) {}
    std::shared_ptr<OutputChannel> open_channel(std::uint64_t id) override {
        return std::make_shared<PageChannel>(queue_, generation_, id);
    }

private:
    std::shared_ptr<PageQueue> queue_;
    std::uint64_t generation_;
};

}  // namespace sonaline::shell
