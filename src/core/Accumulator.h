#pragma once

#include "core/Node.h"

#include <boost/circular_buffer.hpp>
#include <utility>

// Moving sum over the last N samples of an input node. Each output sample is
// (count, sum): the number of input values in the window (1 to N) and their
// sum, so the window's mean is sum / count.
template <typename T, int N> class Accumulator : public Node<std::pair<int, T>> {
public:
    explicit Accumulator(Node<T>* input)
        : Node<std::pair<int, T>>(N + 1), input_(input), history_(N + 1) {
        if (input_ != nullptr)
            this->listenTo(input_->triggerSource());
    }

    // Runs on the input's producer thread.
    void onTrigger(TriggerSource* source, Timestamp timestamp) override {
        if (input_ == nullptr || source != input_->triggerSource())
            return;
        const T x = input_->latestValue();
        history_.push_back(x);
        if (this->empty()) {
            this->insert(std::make_pair(1, x), timestamp);
            return;
        }
        std::pair<int, T> out = this->latestValue();
        out.second += x;
        if (history_.full())
            out.second -= history_.front();
        else
            out.first += 1;
        this->insert(out, timestamp);
    }

    void clear() override {
        Node<std::pair<int, T>>::clear();
        history_.clear();
    }

private:
    Node<T>* input_;
    boost::circular_buffer<T> history_;
};
