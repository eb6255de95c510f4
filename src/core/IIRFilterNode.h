#pragma once

#include "core/Node.h"

#include <boost/circular_buffer.hpp>
#include <vector>

// Direct-form-I IIR filter over another node. Its output is stored in its own
// ring (capacity 30), so the filter can itself be followed. The leading
// feedback coefficient is 1 and not stored: a[0] multiplies y[n-1].
template <typename T> class IIRFilterNode : public Node<T> {
public:
    explicit IIRFilterNode(Node<T>* input) : Node<T>(30), input_(input) {}

    // An empty b leaves the previous coefficients in force. Resets the filter
    // to rest. Not for the per-sample path (it sizes the histories).
    void setCoefficients(const std::vector<T>& b, const std::vector<T>& a) {
        if (b.empty())
            return;
        b_ = b;
        a_ = a;
        inputHistory_.set_capacity(b_.size());
        outputHistory_.set_capacity(a_.size());
        resetHistories();
    }

    // Switching on catches up with the input and then follows it.
    void setAutoCalculate(bool enabled) {
        if (enabled && !autoCalculate_) {
            calculate();
            autoCalculate_ = true;
            if (input_ != nullptr)
                this->listenTo(input_->triggerSource());
        } else if (!enabled) {
            autoCalculate_ = false;
        }
    }

    // Filters every input sample not yet consumed; returns the newest output
    // (T() while the output is still empty).
    T calculate() {
        if (input_ == nullptr)
            return this->empty() ? T() : this->latestValue();
        unsigned int i = lastInputIndex_;
        // An index before the input's oldest sample means samples were dropped
        // unseen; one past its end means the input was cleared and restarted
        // its indices. Either way the filter starts again from rest.
        if (i < input_->beginIndex() || i > input_->endIndex()) {
            resetHistories();
            i = input_->beginIndex();
        }
        while (i < input_->endIndex()) {
            filterSample(input_->valueAt(i), input_->timestampAt(i));
            ++i;
        }
        lastInputIndex_ = i;
        return this->empty() ? T() : this->latestValue();
    }

    void clear() override {
        Node<T>::clear();
        resetHistories();
    }

    // Runs on the input's producer thread while automatic calculation is on.
    void onTrigger(TriggerSource* source, Timestamp timestamp) override {
        if (input_ == nullptr || source != input_->triggerSource() || !autoCalculate_)
            return;
        filterSample(input_->latestValue(), timestamp);
        // The sample is consumed: a later calculate() must not filter it again.
        lastInputIndex_ = input_->endIndex();
    }

private:
    void resetHistories() {
        inputHistory_.clear();
        outputHistory_.clear();
        while (!inputHistory_.full())
            inputHistory_.push_back(T());
        while (!outputHistory_.full())
            outputHistory_.push_back(T());
    }

    void filterSample(T x, Timestamp t) {
        if (b_.empty()) {
            this->insert(x, t);
            return;
        }
        T y = b_[0] * x;
        const std::size_t inputs = inputHistory_.size();
        for (std::size_t k = 1; k < b_.size() && k <= inputs; ++k)
            y += b_[k] * inputHistory_[inputs - k];
        const std::size_t outputs = outputHistory_.size();
        for (std::size_t k = 0; k < a_.size() && k < outputs; ++k)
            y -= a_[k] * outputHistory_[outputs - 1 - k];
        inputHistory_.push_back(x);
        outputHistory_.push_back(y);
        this->insert(y, t);
    }

    Node<T>* input_;
    bool autoCalculate_ = false;
    std::vector<T> b_, a_;
    boost::circular_buffer<T> inputHistory_, outputHistory_;
    unsigned int lastInputIndex_ = 0;
};
