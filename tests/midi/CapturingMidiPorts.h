#pragma once

#include "midi/ports/MidiPorts.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// A MidiPorts double for tests. Outputs record the bytes of every message
// sent to them (thread-safe, so concurrent senders can be checked); inputs
// deliver messages a test injects. Every opened port leaves a record that
// outlives the port, so a test can see that a port was closed.
class CapturingMidiPorts : public MidiPorts {
public:
    using Bytes = std::vector<std::uint8_t>;

    // What happened to one opened output.
    struct OutputRecord {
        int deviceIndex = 0; // -2 for the virtual output
        bool closed = false;
        std::vector<Bytes> messages;
    };

    // What happened to one opened input.
    struct InputRecord {
        int deviceIndex = 0;
        bool started = false;
        bool stopped = false;
        bool closed = false;
        MidiInputHandler* handler = nullptr;
        MidiInputPort* port = nullptr;
    };

    // Every message sent to any output, in order, with its device. Shared, so
    // that a test can still read it after the ports have gone with their
    // owner (what a program sends as it quits).
    struct Journal {
        std::vector<Bytes> sent(int deviceIndex) const {
            const std::lock_guard<std::mutex> guard(mutex);
            std::vector<Bytes> messages;
            for (const auto& entry : entries)
                if (entry.first == deviceIndex)
                    messages.push_back(entry.second);
            return messages;
        }
        mutable std::mutex mutex;
        std::vector<std::pair<int, Bytes>> entries;
    };

    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::set<int> failingInputs;
    std::set<int> failingOutputs;
    bool virtualOutputSupported = false;

    CapturingMidiPorts(std::vector<std::string> inputNames = {"In A", "In B", "In C", "In D"},
                       std::vector<std::string> outputNames = {"Out A", "Out B", "Out C"})
        : inputs(std::move(inputNames)), outputs(std::move(outputNames)) {}

    std::vector<std::string> inputNames() override { return inputs; }
    std::vector<std::string> outputNames() override { return outputs; }

    std::unique_ptr<MidiInputPort> openInput(int index, MidiInputHandler& handler) override {
        if (index < 0 || static_cast<std::size_t>(index) >= inputs.size() ||
            failingInputs.count(index) > 0)
            return nullptr;
        const std::lock_guard<std::mutex> guard(mutex_);
        auto record = std::make_shared<InputRecord>();
        record->deviceIndex = index;
        record->handler = &handler;
        auto port = std::make_unique<Input>(*this, record, inputs[static_cast<std::size_t>(index)]);
        record->port = port.get();
        inputRecords_.push_back(record);
        return port;
    }

    std::unique_ptr<MidiOutputPort> openOutput(int index) override {
        if (index < 0 || static_cast<std::size_t>(index) >= outputs.size() ||
            failingOutputs.count(index) > 0)
            return nullptr;
        return makeOutput(index, outputs[static_cast<std::size_t>(index)]);
    }

    bool supportsVirtualOutput() override { return virtualOutputSupported; }
    std::unique_ptr<MidiOutputPort> openVirtualOutput() override {
        if (!virtualOutputSupported)
            return nullptr;
        return makeOutput(-2, "Sonatiles");
    }

    // --- For the test ------------------------------------------------------

    std::shared_ptr<Journal> journal() const { return journal_; }

    // Every output opened so far, in opening order.
    std::vector<OutputRecord> outputRecords() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        std::vector<OutputRecord> copy;
        for (const auto& record : outputRecords_)
            copy.push_back(*record);
        return copy;
    }
    std::vector<InputRecord> inputRecords() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        std::vector<InputRecord> copy;
        for (const auto& record : inputRecords_)
            copy.push_back(*record);
        return copy;
    }
    // The messages sent to every output of a device, in order.
    std::vector<Bytes> sent(int deviceIndex = 0) const {
        const std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Bytes> all;
        for (const auto& record : outputRecords_)
            if (record->deviceIndex == deviceIndex)
                all.insert(all.end(), record->messages.begin(), record->messages.end());
        return all;
    }
    void clearSent() {
        const std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& record : outputRecords_)
            record->messages.clear();
    }
    // Drops the records of closed ports and the messages of open ones, so
    // that a long run (a fuzz target) does not accumulate them.
    void forgetClosedPorts() {
        const std::lock_guard<std::mutex> guard(mutex_);
        const auto closed = [](const auto& record) { return record->closed; };
        outputRecords_.erase(std::remove_if(outputRecords_.begin(), outputRecords_.end(), closed),
                             outputRecords_.end());
        inputRecords_.erase(std::remove_if(inputRecords_.begin(), inputRecords_.end(), closed),
                            inputRecords_.end());
        for (const auto& record : outputRecords_)
            record->messages.clear();
    }
    int openInputCount() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        int count = 0;
        for (const auto& record : inputRecords_)
            count += record->closed ? 0 : 1;
        return count;
    }

    // Delivers a message on the open, started input of a device, as its MIDI
    // thread would. False when there is none.
    bool inject(int deviceIndex, const juce::MidiMessage& message) {
        MidiInputHandler* handler = nullptr;
        MidiInputPort* port = nullptr;
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            for (const auto& record : inputRecords_)
                if (record->deviceIndex == deviceIndex && !record->closed && record->started &&
                    !record->stopped) {
                    handler = record->handler;
                    port = record->port;
                }
        }
        if (handler == nullptr)
            return false;
        handler->handleIncomingMidiMessage(port, message);
        return true;
    }

private:
    class Output : public MidiOutputPort {
    public:
        Output(CapturingMidiPorts& owner, std::shared_ptr<OutputRecord> record, std::string name)
            : owner_(owner), record_(std::move(record)), journal_(owner.journal_),
              name_(std::move(name)) {}
        ~Output() override {
            const std::lock_guard<std::mutex> guard(owner_.mutex_);
            record_->closed = true;
        }
        void sendMessageNow(const juce::MidiMessage& message) override {
            const std::uint8_t* data = message.getRawData();
            const Bytes bytes(data, data + message.getRawDataSize());
            {
                const std::lock_guard<std::mutex> guard(owner_.mutex_);
                record_->messages.push_back(bytes);
            }
            const std::lock_guard<std::mutex> guard(journal_->mutex);
            journal_->entries.emplace_back(record_->deviceIndex, bytes);
        }
        std::string name() const override { return name_; }

    private:
        CapturingMidiPorts& owner_;
        std::shared_ptr<OutputRecord> record_;
        std::shared_ptr<Journal> journal_;
        std::string name_;
    };

    class Input : public MidiInputPort {
    public:
        Input(CapturingMidiPorts& owner, std::shared_ptr<InputRecord> record, std::string name)
            : owner_(owner), record_(std::move(record)), name_(std::move(name)) {}
        ~Input() override {
            const std::lock_guard<std::mutex> guard(owner_.mutex_);
            record_->closed = true;
            record_->port = nullptr;
        }
        void start() override {
            const std::lock_guard<std::mutex> guard(owner_.mutex_);
            record_->started = true;
            record_->stopped = false;
        }
        void stop() override {
            const std::lock_guard<std::mutex> guard(owner_.mutex_);
            record_->stopped = true;
        }
        std::string name() const override { return name_; }

    private:
        CapturingMidiPorts& owner_;
        std::shared_ptr<InputRecord> record_;
        std::string name_;
    };

    std::unique_ptr<MidiOutputPort> makeOutput(int index, const std::string& name) {
        const std::lock_guard<std::mutex> guard(mutex_);
        auto record = std::make_shared<OutputRecord>();
        record->deviceIndex = index;
        outputRecords_.push_back(record);
        return std::make_unique<Output>(*this, record, name);
    }

    mutable std::mutex mutex_;
    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
    std::vector<std::shared_ptr<OutputRecord>> outputRecords_;
    std::vector<std::shared_ptr<InputRecord>> inputRecords_;
};

// Byte lists read better in assertions than MidiMessages.
inline CapturingMidiPorts::Bytes midiBytes(std::initializer_list<int> bytes) {
    CapturingMidiPorts::Bytes result;
    for (int b : bytes)
        result.push_back(static_cast<std::uint8_t>(b));
    return result;
}
