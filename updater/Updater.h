#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/log/UpdaterDisplayInterface.h"
#include "store/Result.h"
#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"

class UpdaterStore;
class BirdFile;

// One operation per command of the program. Every operation creates what it
// needs (store, modules, files) and releases it before returning; failures are
// reported through the display and by the result, never by an exception.
class Updater {
public:
    Updater(const char* serverUrl, const char* storePath, UpdaterDisplayInterface& display);
    virtual ~Updater() = default;

    void Set_UEIBytes_Load(bool enabled) { ueiBytesLoad = enabled; }
    // The build given to Update_Firmware was chosen by the program (the
    // newest one fetched by -G), not by the user: it never replaces a newer
    // build on the module, as if no build had been given.
    void Set_Build_Chosen_By_Program(bool chosen) { buildChosenByProgram = chosen; }

    // Firmware acquisition (updater/Updater_Acquisition.cpp, Updater_LocalBuilds.cpp).
    uint32_t Download_Firmware(uint32_t serial, std::string build, bool override, bool noCal);
    // The recovery build of a chip fingerprint (the server's choice when
    // `build` is 0 or not a number), downloaded into the store.
    uint32_t Download_Firmware(Fingerprint fingerprint, std::string build, bool override);
    std::map<std::string, std::string> Get_BuildList(unsigned int serial);
    std::map<std::string, std::string> Get_BuildListLocal(unsigned int serial);
    std::string Get_JWT(unsigned int serial);
    // The BIRD file given by path, else the build's file in the device's store
    // folder (downloaded first when it is not there and `download` is set).
    // An empty file when the store cannot be opened (already reported).
    Result<BirdFile> load_bird(const char* verb, std::string file, unsigned int serial, unsigned int build,
                               bool download);
    // True when the last Get_BuildList or Get_JWT could not reach the server or
    // got no usable answer (as opposed to an answer listing no builds).
    bool Last_Request_Failed() const { return lastRequestFailed; }
    // The device-library error that ended the last failed Update_Firmware,
    // qErrNone when it failed before talking to the device (or succeeded).
    uint32_t Last_Update_Error() const { return lastUpdateError; }
    // What the module reported when the last successful Update_Firmware
    // confirmed it: its build and version.
    const DeviceInfo& Last_Confirmed() const { return lastConfirmed; }

    // Discovery and update (updater/Updater_Discovery.cpp, Updater_Update.cpp);
    // recovery and fingerprint (updater/Updater_Recovery.cpp).
    std::vector<DeviceInfo> Discover_Devices(uint32_t linkType);
    std::vector<DeviceInfo> Discover_KMNetwork_Devices(uint32_t routerSerial, uint32_t linkType);
    bool Update_Firmware(uint32_t serial, uint32_t build, std::string birdFile, uint8_t moduleAddress,
                         uint32_t routerSerial, bool override);
    bool Recover_Firmware(std::string serialPort, uint32_t build, uint32_t baudRate, uint32_t serial,
                          std::string birdFile, bool override);
    bool Get_Fingerprint(Fingerprint& fingerprint, std::string serialPort, uint32_t serial, std::string birdFile,
                         uint32_t baudRate, bool resetAfter);
    // The store folder every operation opens (the recovery steps need it too).
    const std::string& Store_Path() const { return storePath; }

private:
    bool _valid_build(unsigned int serial, unsigned int build, const char* url);

    std::string serverUrl;
    std::string storePath;
    UpdaterDisplayInterface& display;
    uint8_t chipFamily = 0;
    bool ueiBytesLoad = false;
    bool buildChosenByProgram = false;
    bool lastRequestFailed = false;
    uint32_t lastUpdateError = 0;
    DeviceInfo lastConfirmed;
};

namespace updater_helpers {

// Opens the store for an operation; reports "Failed to Create UpdaterStore in:
// ..." and returns an empty pointer when the store cannot be created.
std::unique_ptr<UpdaterStore> createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storePath,
                                                 const char* caller);

}  // namespace updater_helpers
