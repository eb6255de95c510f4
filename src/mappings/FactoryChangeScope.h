#pragma once

#include <string>
#include <vector>

class SonatileMappingFactoryBase;

// Raises a factory's change counter when, at the end of the scope, a value
// of its settings table or its control name differs from the start. For
// writes whose effect is not one setting: a table setter that moves others
// with it, a command with several arguments.
//
//   OscMessage* SonatileFooMappingFactory::handleControlMessage(...) {
//       const FactoryChangeScope changes(*this);
//       ...
//
// Reads the values through the table at both ends; message or OSC thread
// (it allocates). A write from another thread in between may raise the
// counter once more, never less.
class FactoryChangeScope {
public:
    explicit FactoryChangeScope(SonatileMappingFactoryBase& factory);
    ~FactoryChangeScope();

    FactoryChangeScope(const FactoryChangeScope&) = delete;
    FactoryChangeScope& operator=(const FactoryChangeScope&) = delete;

private:
    void read(std::vector<double>& values, std::string& controlName) const;

    SonatileMappingFactoryBase& factory_;
    std::vector<double> values_;
    std::string controlName_;
};
