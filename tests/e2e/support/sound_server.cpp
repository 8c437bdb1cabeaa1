/*
 * Runs a PulseAudio daemon whose default sink is a null sink named tone, records what is played
 * into it and measures how loud that was. SoundServer::start has to succeed before
 * SinkRecording::start, because the recorder reads tone.monitor, and both need the same runtime
 * directory to find each other. The recording grows in a file that samples_so_far rereads from its
 * beginning, both while the recorder runs and after finish has stopped it. Tone files are made
 * separately and need no sound server.
 */
#include "support/sound_server.h"

#include "support/sandbox_env.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>

namespace e2e {
namespace {

// Runs a program to its end and reports its standard error if it fails. The child inherits the
// test's own environment, so pactl looks for the sound server there and not in the map given to
// SoundServer::start.
ws::Status run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // The spawn call finds the end of the arguments by this null. The pointers borrow from `argv`,
    // which outlives the call because the call waits for the child.
    args.push_back(nullptr);
    gchar* err = nullptr;
    gint status = 0;
    GError* failure = nullptr;
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                      nullptr, &err, &status, &failure)) {
        // The message is copied out first, since g_error_free releases it.
        std::string message = failure->message;
        g_error_free(failure);
        return ws::error("cannot run " + argv[0] + ": " + message);
    }
    std::string text = err ? err : "";
    g_free(err);
    if (!g_spawn_check_wait_status(status, nullptr))
        return ws::error(argv[0] + " failed: " + text);
    return {};
}

} // namespace

ws::Result<std::string> SoundServer::client_names() {
    const char* argv[] = {"pactl", "list", "clients", "short", nullptr};
    gchar* out = nullptr;
    gint status = 0;
    GError* failure = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, &out,
                      nullptr, &status, &failure)) {
        std::string message = failure->message;
        g_error_free(failure);
        return ws::error("cannot run pactl: " + message);
    }
    std::string text = out ? out : "";
    g_free(out);
    if (!g_spawn_check_wait_status(status, nullptr))
        return ws::error("pactl failed");
    // Each line is the client's index, its module and its name, separated by tabs.
    std::string names;
    for (std::size_t at = 0; at < text.size();) {
        // A last line without a newline ends at the end of the text; `at` then lands past it and
        // the loop stops.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        const std::size_t tab = line.rfind('\t');
        // The name is what follows the last tab, so "7", "protocol-native.c" and "player" with
        // tabs between them add "player" and a newline. A line without a tab adds nothing.
        if (tab != std::string::npos)
            names += line.substr(tab + 1) + "\n";
        at = end + 1;
    }
    return names;
}

ws::Result<std::unique_ptr<SoundServer>> SoundServer::start(
    const std::map<std::string, std::string>& environment) {
    auto server = std::make_unique<SoundServer>();
    // With -n the daemon skips its default script and loads just the modules named here. It stays
    // in the foreground, so the spawned process is the server itself, and it does not quit when no
    // client is connected.
    auto process = ClientProcess::spawn(
        "/usr/bin/pulseaudio",
        {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--log-target=stderr",
         "-L", "module-native-protocol-unix", "-L", "module-null-sink sink_name=tone",
         "-L", "module-always-sink"},
        environment);
    if (!process)
        return ws::error(process.message());
    server->m_server = std::move(process).value();
    // Setting the default sink doubles as the readiness check: it fails until the daemon answers
    // and the sink exists. Afterwards a client that names no sink plays into tone, where the
    // recorder listens.
    const bool up = poll_until(
        [&] {
            return run_quietly({"pactl", "set-default-sink", "tone"}).ok();
        },
        generous_deadline);
    if (!up)
        return ws::error("PulseAudio did not start: " + server->m_server->stderr_text());
    return server;
}

ws::Result<std::unique_ptr<SinkRecording>> SinkRecording::start(
    const std::map<std::string, std::string>& environment) {
    auto recording = std::make_unique<SinkRecording>();
    // The name is fixed, so two recordings in one runtime directory would share a file. `at`
    // throws if the environment has no XDG_RUNTIME_DIR.
    recording->m_file = environment.at("XDG_RUNTIME_DIR") + "/sink.raw";
    auto process = ClientProcess::spawn(
        "/usr/bin/parec",
        {"-d", "tone.monitor", "--raw", "--format=float32le", "--channels=1", "--rate=48000",
         "--latency-msec=20", recording->m_file},
        environment);
    if (!process)
        return ws::error(process.message());
    recording->m_recorder = std::move(process).value();
    // Waits for the first samples, so that sound played after start returns is recorded. Silent
    // samples count as well. A recorder that exits ends the wait early, and the check below turns
    // that into an error.
    const bool flowing = poll_until(
        [&] {
            auto samples = recording->samples_so_far();
            return (samples && !samples.value().empty()) || !recording->m_recorder->running();
        },
        generous_deadline);
    if (!flowing || !recording->m_recorder->running())
        return ws::error("the recorder of the sink's monitor delivered nothing: " +
                         recording->m_recorder->stderr_text());
    return recording;
}

ws::Result<std::vector<float>> SinkRecording::samples_so_far() const {
    auto bytes = read_file(m_file);
    if (!bytes)
        return ws::error(bytes.message() + ": " + m_recorder->stderr_text());
    // The recorder may be halfway through writing a sample; only whole ones count.
    std::vector<float> samples(bytes.value().size() / sizeof(float));
    // The bytes can be copied straight into floats because parec was asked for raw 32-bit
    // little-endian mono, the host's own layout. With 10 bytes in the file, two samples are copied
    // and the last two bytes are left.
    std::memcpy(samples.data(), bytes.value().data(), samples.size() * sizeof(float));
    return samples;
}

ws::Result<std::vector<float>> SinkRecording::finish_once_louder_than(double level) {
    // The result of the wait is dropped on purpose: at the deadline the recording is returned
    // however quiet it is, so the caller has to check the level itself.
    poll_until(
        [&] {
            auto samples = samples_so_far();
            return samples && loudest_rms(samples.value()) > level;
        },
        generous_deadline);
    return finish();
}

ws::Result<std::vector<float>> SinkRecording::finish() {
    ::kill(m_recorder->pid(), SIGINT);
    // The file is read after the recorder has exited, so what it writes while stopping is
    // included.
    if (!m_recorder->wait_for_exit(generous_deadline))
        return ws::error("the recorder did not stop");
    return samples_so_far();
}

// Returns the highest RMS level of any window, so a short sound is not averaged away by the
// silence around it. Fewer than 4800 samples give 0.
double loudest_rms(const std::vector<float>& samples) {
    // 4800 samples are 100 ms at the recorder's 48 kHz. Windows overlap by half: 9600 samples are
    // measured from 0, 2400 and 4800.
    constexpr std::size_t window = 4800;
    double loudest = 0;
    for (std::size_t start = 0; start + window <= samples.size(); start += window / 2) {
        double sum = 0;
        for (std::size_t i = start; i < start + window; ++i)
            sum += static_cast<double>(samples[i]) * samples[i];
        loudest = std::max(loudest, std::sqrt(sum / window));
    }
    return loudest;
}

ws::Status make_tone_file(const std::string& encoder, double seconds, const std::string& path) {
    // audiotestsrc sends 1024 samples a buffer at 44.1 kHz by default.
    const int buffers = static_cast<int>(std::ceil(seconds * 44100 / 1024));
    gchar** parts = nullptr;
    // `encoder` may hold several elements joined by "!". The text is split by shell quoting rules
    // but no shell runs it, so a path with blanks must come quoted.
    const std::string pipeline = "audiotestsrc wave=sine freq=440 volume=0.5 num-buffers=" +
                                 std::to_string(buffers) + " ! audioconvert ! audioresample ! " +
                                 encoder + " ! filesink location=" + path;
    GError* failure = nullptr;
    if (!g_shell_parse_argv(pipeline.c_str(), nullptr, &parts, &failure)) {
        std::string message = failure->message;
        g_error_free(failure);
        return ws::error(message);
    }
    std::vector<std::string> argv{"gst-launch-1.0", "-q"};
    for (gchar** p = parts; *p; ++p)
        argv.push_back(*p);
    g_strfreev(parts);
    return run_quietly(argv);
}

} // namespace e2e
