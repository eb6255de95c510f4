#pragma once

#include <string>

class MappingFactory;
class MidiKeyboardSegment;

// The changes to a zone's list of mapping factories: adding one (named after
// its type when asked), removing one or all (each deleted only once no key
// thread can still be inside it), and the default mappings an MPE zone gets.
// Works on the zone it is made for, under its factoriesLock_; every change
// moves the zone's counters. Message or OSC thread.
class ZoneFactoryList {
public:
    explicit ZoneFactoryList(MidiKeyboardSegment& zone) : zone_(zone) {}

    // See MidiKeyboardSegment::addMappingFactory, removeMappingFactory,
    // removeAllMappingFactories and addMpeDefaultMappings.
    void add(MappingFactory* factory, bool autoNaming) const;
    void remove(MappingFactory* factory) const;
    void removeAll() const;
    void addMpeDefaults() const;

private:
    // The letters and digits of the factory's name in lower case, followed
    // when another factory's short name is that already by the lowest number
    // from 2 on that makes it unique. factoriesLock_ held.
    std::string autoName(MappingFactory* factory) const;

    MidiKeyboardSegment& zone_;
};
