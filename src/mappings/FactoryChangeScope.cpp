/*
 * Takes one snapshot of the factory's settings and control name on construction and another on
 * destruction, and marks the factory changed at most once, however many values differ.
 */
#include "mappings/FactoryChangeScope.h"

#include "mappings/SonatileMappingFactoryBase.h"

#include <cmath>
#include <cstddef>

namespace {

// Equal values, a NaN being equal to a NaN.
bool sameValue(double a, double b) {
    // NaN never equals itself, so without the second test a setting that stays NaN would count as
    // changed in every scope.
    return a == b || (std::isnan(a) && std::isnan(b));
}

} // namespace

FactoryChangeScope::FactoryChangeScope(SonatileMappingFactoryBase& factory) : factory_(factory) {
    read(values_, controlName_);
}

FactoryChangeScope::~FactoryChangeScope() {
    std::vector<double> values;
    std::string controlName;
    read(values, controlName);
    // Comparing the sizes first keeps values_[i] in range in the loop below.
    bool changed = values.size() != values_.size() || controlName != controlName_;
    for (std::size_t i = 0; !changed && i < values.size(); ++i)
        changed = !sameValue(values[i], values_[i]);
    if (changed)
        factory_.markChanged();
}

void FactoryChangeScope::read(std::vector<double>& values, std::string& controlName) const {
    const std::vector<MappingSetting>& table = factory_.settings();
    values.reserve(table.size());
    for (const MappingSetting& setting : table)
        values.push_back(setting.read(factory_));
    controlName = factory_.getControlName();
}
