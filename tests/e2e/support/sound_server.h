// A real sound server inside the sandbox: PulseAudio with a null sink as the default output,
// a recorder of that sink's monitor, and test tones made with GStreamer's encoders.
#pragma once

#include "support/client_process.h"
#include "windowshell/result.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

class SoundServer {
public:
    // Starts PulseAudio for the session and waits until it answers.
    static ws::Result<std::unique_ptr<SoundServer>> start(
        const std::map<std::string, std::string>& environment);
    // Ends the server at once, as a crash or a stopped service would.
    void stop() { m_server.reset(); }

private:
    std::unique_ptr<ClientProcess> m_server;
};

// Records the null sink's monitor, mono 32-bit float at 48 kHz, until it is finished.
class SinkRecording {
public:
    static ws::Result<std::unique_ptr<SinkRecording>> start(
        const std::map<std::string, std::string>& environment);
    // Stops the recorder and returns its samples.
    ws::Result<std::vector<float>> finish();

private:
    std::unique_ptr<ClientProcess> m_recorder;
    std::string m_file;
};

// The RMS of the loudest tenth of a second: a 440 Hz tone at amplitude 0.5 gives about 0.354,
// silence 0.
double loudest_rms(const std::vector<float>& samples);

// Encodes `seconds` of a 440 Hz tone at amplitude 0.5 through the GStreamer elements
// `encoder` (a gst-launch pipeline fragment such as "lamemp3enc") into `path`.
ws::Status make_tone_file(const std::string& encoder, double seconds, const std::string& path);

} // namespace e2e
