#pragma once

#include <memory>
#include <string>

class DeviceSimulatorProcess;
class MainApplicationController;

// The demo's stand-in for the sensor hardware, the same for the windows and
// the headless program: the device simulator run as a child process, whose
// pseudo-terminal is then opened as the sensor device for this run only (it
// is not stored as the device preference). A quit signal that comes while the
// simulator starts cancels the start.
//
// Message thread (start-up and shutdown of the program). Outlives the
// controller it connects to, so that the simulator ends after the controller
// has closed its port.
class DemoService {
public:
    DemoService();
    ~DemoService();
    DemoService(const DemoService&) = delete;
    DemoService& operator=(const DemoService&) = delete;

    // Runs the simulator (devicesimPath, or the one found beside this
    // program) and says "Demo: simulated sensor device on <pty>" on standard
    // output. False when it could not start; `error` then tells the user why,
    // and is empty when a quit signal cancelled the start.
    bool start(const std::string& devicesimPath, std::string& error);
    // Opens the simulator's pty as the sensor device and starts it. False,
    // with `error` set, when the device does not start.
    bool connect(MainApplicationController& controller, std::string& error);
    // Ends the simulator; also done by the destructor.
    void stop();
    // The simulator's pseudo-terminal; "" before a start.
    std::string ptyPath() const;

private:
    std::unique_ptr<DeviceSimulatorProcess> simulator_;
};
