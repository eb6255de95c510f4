#pragma once

#include "WaitUntil.h"
#include "osc/OscUdpTestSupport.h"

#include <lo/lo.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

// A liblo server thread on a free loopback port that keeps the control
// replies ("/sonatiles/control/..."), in order and counted by path; the
// touches and mapping values the hub sends to the same destination are
// passed over.
class ControlReplies {
public:
    ControlReplies() {
        server_ = lo_server_thread_new_with_proto(nullptr, LO_UDP, nullptr);
        if (server_ == nullptr)
            return;
        lo_server_thread_add_method(server_, nullptr, nullptr, &ControlReplies::onMessage, this);
        lo_server_thread_start(server_);
    }
    ~ControlReplies() {
        if (server_ != nullptr)
            lo_server_thread_free(server_); // stops and joins its thread
    }
    ControlReplies(const ControlReplies&) = delete;
    ControlReplies& operator=(const ControlReplies&) = delete;

    int port() const { return server_ != nullptr ? lo_server_thread_get_port(server_) : 0; }

    // The next reply as "path types args", "<none>" after the timeout. The
    // message loop runs meanwhile, so that the commands run and answer.
    std::string next(std::chrono::milliseconds timeout = osctest::kTimeout) {
        std::string text = "<none>";
        test_support::pumpUntil(
            [&] {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (received_.empty())
                    return false;
                text = received_.front();
                received_.pop_front();
                return true;
            },
            static_cast<int>(timeout.count()));
        return text;
    }

    // Replies of the path received so far, and of every path.
    int count(const std::string& path) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = counts_.find(path);
        return it != counts_.end() ? it->second : 0;
    }
    int total() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        int sum = 0;
        for (const auto& entry : counts_)
            sum += entry.second;
        return sum;
    }

    // Only the counts are kept from now on, for a client that sends many
    // commands and never reads the replies in turn.
    void countOnly() {
        const std::lock_guard<std::mutex> lock(mutex_);
        countOnly_ = true;
        received_.clear();
    }

private:
    static int onMessage(const char* path, const char* types, lo_arg** argv, int argc, lo_message,
                         void* self) {
        if (std::strncmp(path, kReplyPrefix, std::strlen(kReplyPrefix)) != 0)
            return 0;
        auto* replies = static_cast<ControlReplies*>(self);
        const std::lock_guard<std::mutex> lock(replies->mutex_);
        ++replies->counts_[path];
        if (!replies->countOnly_)
            replies->received_.push_back(
                osctest::describe(path, types != nullptr ? types : "", argc, argv));
        return 0;
    }

    static constexpr const char* kReplyPrefix = "/sonatiles/control/";

    lo_server_thread server_ = nullptr;
    mutable std::mutex mutex_;
    std::deque<std::string> received_;
    std::map<std::string, int> counts_;
    bool countOnly_ = false;
};
