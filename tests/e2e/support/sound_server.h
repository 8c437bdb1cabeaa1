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
    // The application names of the server's clients, one a line, as `pactl` lists them.
    static ws::Result<std::string> client_names();

private:
    std::unique_ptr<ClientProcess> m_server;
};

// Records the null sink's monitor, mono 32-bit float at 48 kHz, until it is finished.
class SinkRecording {
public:
    // Starts the recorder and returns once its first samples are on disk. PulseAudio's null sink
    // runs its monitor with a long block when nothing asks for less, so a recorder that has just
    // connected may get nothing for about two seconds; whatever plays in that time is lost.
    static ws::Result<std::unique_ptr<SinkRecording>> start(
        const std::map<std::string, std::string>& environment);
    // Waits until the recording holds a tenth of a second with an RMS above `level`, or the
    // generous deadline has passed, then stops the recorder and returns its samples. The sink's
    // monitor hands samples over a little after they play.
    ws::Result<std::vector<float>> finish_once_louder_than(double level);
    // Stops the recorder and returns its samples.
    ws::Result<std::vector<float>> finish();

private:
    ws::Result<std::vector<float>> samples_so_far() const;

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
