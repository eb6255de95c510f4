#pragma once

#include "touchlatency/Timing.h"

#include "midi/ports/JackMidiOutputPort.h"
#include "midi/ports/MidiPorts.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace touchlatency {

// One message as it left the router, with its stamp (steady clock, ns).
struct Captured {
    long long at = 0;
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
};

// The MIDI devices the zone's router sees. Every message the engine sends is
// stamped with the steady clock as it leaves the router. On its own this is
// the capturing end of the in-process path: one device, "Capture". Built
// around the program's own MidiPorts (SystemMidiPorts) it lists and opens
// their devices, and hands each message on to the opened port right after
// stamping it; the stamp is then the moment the message entered that port.
class StampingMidiPorts : public MidiPorts {
public:
    StampingMidiPorts(std::size_t capacity, MidiPorts* forwardTo)
        : log_(capacity), forwardTo_(forwardTo) {}

    std::vector<std::string> inputNames() override {
        return forwardTo_ != nullptr ? forwardTo_->inputNames() : std::vector<std::string>{};
    }
    std::vector<std::string> outputNames() override {
        return forwardTo_ != nullptr ? forwardTo_->outputNames()
                                     : std::vector<std::string>{"Capture"};
    }
    std::unique_ptr<MidiInputPort> openInput(int index, MidiInputHandler& handler) override {
        return forwardTo_ != nullptr ? forwardTo_->openInput(index, handler) : nullptr;
    }
    std::unique_ptr<MidiOutputPort> openOutput(int index) override {
        if (forwardTo_ == nullptr)
            return index == 0 ? std::make_unique<Output>(*this, nullptr) : nullptr;
        auto port = forwardTo_->openOutput(index);
        if (port == nullptr)
            return nullptr;
        auto output = std::make_unique<Output>(*this, std::move(port));
        outputs_.push_back(output.get());
        return output;
    }
    bool supportsVirtualOutput() override { return false; }
    std::unique_ptr<MidiOutputPort> openVirtualOutput() override { return nullptr; }

    // Entries [0, size()) are complete. Any thread.
    std::size_t size() const { return std::min(published_.load(), log_.size()); }
    const Captured& at(std::size_t i) const { return log_[i]; }
    std::size_t dropped() const {
        const std::size_t n = published_.load();
        return n > log_.size() ? n - log_.size() : 0;
    }
    // Messages the opened JACK ports have dropped so far (queue full, server
    // gone). Message thread, while the router holds its outputs.
    std::uint64_t droppedByJackPorts() const {
        std::uint64_t n = 0;
        for (const Output* output : outputs_)
            if (const auto* jack = dynamic_cast<const JackMidiOutputPort*>(output->next()))
                n += jack->droppedMessages();
        return n;
    }

private:
    // Called on whichever thread sends (main for the note-ons, the mapping
    // scheduler for the mappings' output); one sender at a time here, as the
    // note-ons are sent before the measured phase.
    void record(const juce::MidiMessage& message) {
        const long long at = nowNs();
        const std::size_t i = reserved_.fetch_add(1);
        if (i < log_.size()) {
            const juce::uint8* raw = message.getRawData();
            const int n = message.getRawDataSize();
            log_[i] = Captured{at, raw[0], n > 1 ? raw[1] : std::uint8_t(0),
                               n > 2 ? raw[2] : std::uint8_t(0)};
        }
        published_.fetch_add(1);
    }

    class Output : public MidiOutputPort {
    public:
        Output(StampingMidiPorts& owner, std::unique_ptr<MidiOutputPort> next)
            : owner_(owner), next_(std::move(next)) {}
        ~Output() override {
            auto& list = owner_.outputs_;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
        }
        const MidiOutputPort* next() const { return next_.get(); }
        void sendMessageNow(const juce::MidiMessage& message) override {
            owner_.record(message);
            if (next_ != nullptr)
                next_->sendMessageNow(message);
        }
        std::string name() const override {
            return next_ != nullptr ? next_->name() : std::string("Capture");
        }

    private:
        StampingMidiPorts& owner_;
        std::unique_ptr<MidiOutputPort> next_;
    };

    std::vector<Captured> log_;
    MidiPorts* forwardTo_;
    std::vector<const Output*> outputs_; // the forwarding ones now open
    std::atomic<std::size_t> reserved_{0};
    std::atomic<std::size_t> published_{0};
};

} // namespace touchlatency
