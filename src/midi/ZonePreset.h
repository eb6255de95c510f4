#pragma once

#include <juce_core/juce_core.h>

#include <memory>

class MidiKeyboardSegment;

// A zone's "Segment" preset element: its "Properties" (one VALUE per setting)
// followed by one "MappingFactory" element per factory, in the zone's order.
// Works on the zone it is made for, under the zone's locks; message thread.
class ZonePreset {
public:
    explicit ZonePreset(MidiKeyboardSegment& zone) : zone_(zone) {}

    // The zone's element; the caller owns it.
    std::unique_ptr<juce::XmlElement> write() const;
    // Replaces the zone's factories and settings with the element's, under
    // keyDataLock; false when a key or a factory fails (the settings read
    // before the failure stay applied).
    bool read(const juce::XmlElement& element) const;

private:
    MidiKeyboardSegment& zone_;
};
