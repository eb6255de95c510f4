/*
 * Runs the demo's simulator and links it to the controller: start() must succeed first, because
 * connect() opens the pty path obtained there.
 */
#include "app/DemoService.h"

#include "app/DeviceSimulatorProcess.h"
#include "app/MainApplicationController.h"
#include "app/QuitSignalWatcher.h"
#include "core/LogSink.h"

DemoService::DemoService() : simulator_(std::make_unique<DeviceSimulatorProcess>()) {}

// Defaulted here, where DeviceSimulatorProcess is complete, since unique_ptr cannot delete the
// header's forward-declared type.
DemoService::~DemoService() = default;

bool DemoService::start(const std::string& devicesimPath, std::string& error) {
    if (!simulator_->startForDemo(devicesimPath, error, QuitSignalWatcher::requested)) {
        // A quit request turns the failure into a cancellation: runHeadless() takes the empty
        // error as a quit and returns 0, not 1.
        if (QuitSignalWatcher::requested())
            error.clear();
        return false;
    }
    LogSink::out("Demo: simulated sensor device on " + simulator_->ptyPath());
    return true;
}

bool DemoService::connect(MainApplicationController& controller, std::string& error) {
    if (controller.startSensorDevice(simulator_->ptyPath(),
                                     MainApplicationController::DevicePath::StandIn))
        return true;
    error = "the simulated sensor device did not start: " + controller.deviceErrorMessage();
    return false;
}

void DemoService::stop() {
    simulator_->stop();
}

std::string DemoService::ptyPath() const {
    return simulator_->ptyPath();
}
