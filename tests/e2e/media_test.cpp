// Sound as a shop hears it: formats the player uses start with no click and reach a real sound
// server; the session stays awake while music plays; the desktop names the media entry.
#include "support/client_test.h"
#include "support/desktop_session.h"
#include "support/page_scripts.h"
#include "support/settled_player.h"
#include "support/sound_server.h"

#include <gio/gio.h>

#include <filesystem>
#include <set>
#include <thread>

namespace e2e {
namespace {

struct Format {
    const char* name;
    const char* encoder;      // gst-launch elements after the tone's conversion
    const char* content_type; // as the stand-in serves the file
    const char* mse_type;     // the MediaSource buffer type, or null to play the file itself
};

// Plays /media/tone with no gesture: as a file (looped) or through MediaSource. Reports
// 'sounding' once a second has played, 'play-refused' or 'media-error' when it cannot.
std::string playback_script(const Format& format) {
    return std::string("const mseType = ") + (format.mse_type ? js(format.mse_type) : "null") +
           ";\n" + R"JS(
const audio = new Audio();
audio.addEventListener('error', () =>
  report({kind: 'media-error', code: audio.error ? audio.error.code : null}));
if (mseType) {
  const source = new MediaSource();
  source.addEventListener('sourceopen', async () => {
    const buffer = source.addSourceBuffer(mseType);
    buffer.addEventListener('updateend', () => source.endOfStream(), {once: true});
    buffer.appendBuffer(await (await fetch('/media/tone')).arrayBuffer());
  }, {once: true});
  audio.src = URL.createObjectURL(source);
} else {
  audio.loop = true;
  audio.src = '/media/tone';
}
audio.play().catch(e => report({kind: 'play-refused', name: e.name}));
const timer = setInterval(() => {
  if (audio.currentTime > 1) {
    clearInterval(timer);
    report({kind: 'sounding', at: audio.currentTime});
  }
}, 100);
)JS";
}

// How the inhibit portal's stand-in prints a question for suspend and idle (4 | 8) from the
// client's window: the window's X id on X; under weston, which offers no exported handles of
// Wayland surfaces (xdg-foreign), an empty handle.
std::string inhibit_question() {
    return wayland_run() ? "inhibit 12 - " : "inhibit 12 x11:";
}

class Media : public ClientTest {
protected:
    // Makes the tone in this format and serves it at /media/tone on the service host.
    void serve_tone(const Format& format, double seconds) {
        const std::string path = "/tmp/tone." + std::string(format.name);
        ws::Status made = make_tone_file(format.encoder, seconds, path);
        ASSERT_TRUE(made) << made.message();
        auto bytes = read_file(path);
        ASSERT_TRUE(bytes) << bytes.message();
        m_server->set_page(service_host(), "/media/tone",
                           {.content_type = format.content_type, .body = bytes.value()});
    }

    void start_sound() {
        auto sound = SoundServer::start(client_environment(m_env));
        ASSERT_TRUE(sound) << sound.message();
        m_sound = std::move(sound).value();
        auto recording = SinkRecording::start(client_environment(m_env));
        ASSERT_TRUE(recording) << recording.message();
        m_recording = std::move(recording).value();
    }

    // A 440 Hz tone at amplitude 0.5 has an RMS of about 0.354; silence has none.
    static constexpr double tone_heard = 0.25;

    // The sink's loudest tenth of a second since start_sound, once one is louder than
    // tone_heard or the generous deadline has passed.
    double recorded_rms() {
        auto samples = m_recording->finish_once_louder_than(tone_heard);
        EXPECT_TRUE(samples) << samples.message();
        return samples ? loudest_rms(samples.value()) : 0;
    }

    // The player page runs `script` once, in the document the loader controller leaves shown.
    void serve_playing(const std::string& script) {
        serve_settled_player("if (playerSettled) {\n" + script + "\n}");
    }

    bool client_logged(const std::string& text) {
        return poll_until(
            [&] { return m_client->stderr_text().find(text) != std::string::npos; },
            generous_deadline);
    }

    std::unique_ptr<SoundServer> m_sound;
    std::unique_ptr<SinkRecording> m_recording;
};

class MediaFormats : public Media, public ::testing::WithParamInterface<Format> {};

TEST_P(MediaFormats, play_with_no_click_and_reach_the_sound_server) {
    const Format& format = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_sound());
    ASSERT_NO_FATAL_FAILURE(serve_tone(format, format.mse_type ? 5 : 3));
    serve_playing(playback_script(format));
    start_client();
    auto sounding = wait_for_kind("sounding");
    EXPECT_TRUE(sounding) << m_server->describe_traffic() << m_client->stderr_text();
    EXPECT_TRUE(reports_of("play-refused").empty()) << "autoplay was refused";
    EXPECT_TRUE(reports_of("media-error").empty()) << m_server->describe_traffic();
    EXPECT_GT(recorded_rms(), tone_heard);
    expect_no_page_errors();
}

INSTANTIATE_TEST_SUITE_P(
    Media, MediaFormats,
    ::testing::Values(
        Format{"mp3", "lamemp3enc", "audio/mpeg", nullptr},
        Format{"aac_m4a", "avenc_aac ! mp4mux", "audio/mp4", nullptr},
        Format{"aac_adts", "avenc_aac ! aacparse ! audio/mpeg,stream-format=adts", "audio/aac",
               nullptr},
        Format{"opus_webm", "opusenc ! webmmux", "audio/webm", nullptr},
        Format{"opus_ogg", "opusenc ! oggmux", "audio/ogg", nullptr},
        Format{"vorbis_ogg", "vorbisenc ! oggmux", "audio/ogg", nullptr},
        Format{"flac", "flacenc", "audio/flac", nullptr},
        Format{"wav", "wavenc", "audio/wav", nullptr},
        Format{"mse_aac", "avenc_aac ! mp4mux fragment-duration=500 streamable=true", "audio/mp4",
               "audio/mp4; codecs=\"mp4a.40.2\""},
        Format{"mse_opus", "opusenc ! webmmux", "audio/webm", "audio/webm; codecs=\"opus\""}),
    case_name);

TEST_F(Media, web_audio_runs_with_no_click) {
    ASSERT_NO_FATAL_FAILURE(start_sound());
    serve_playing(R"JS(
const context = new AudioContext();
const tone = context.createOscillator();
const gain = context.createGain();
tone.frequency.value = 440;
gain.gain.value = 0.5;
tone.connect(gain).connect(context.destination);
tone.start();
const timer = setInterval(() => {
  if (context.currentTime > 1) {
    clearInterval(timer);
    report({kind: 'sounding', state: context.state});
  }
}, 100);
setTimeout(() => report({kind: 'context-state', state: context.state}), 3000);
)JS");
    start_client();
    auto sounding = wait_for_kind("sounding");
    ASSERT_TRUE(sounding) << "the audio context never ran: "
                          << (wait_for_kind("context-state") ? wait_for_kind("context-state")->body.dump() : "");
    EXPECT_EQ(sounding->body["state"], "running");
    EXPECT_GT(recorded_rms(), tone_heard);
}

// Bad input: a file no decoder takes, no sound server at all, and one that goes away while
// music plays. The page hears what a browser would tell it and the client runs on.
TEST_F(Media, a_file_that_cannot_play_gives_the_page_its_media_error) {
    ASSERT_NO_FATAL_FAILURE(start_sound());
    m_server->set_page(service_host(), "/media/tone",
                       {.content_type = "audio/mpeg", .body = std::string(40000, '\x5a')});
    serve_playing(playback_script(Format{"garbage", "", "audio/mpeg", nullptr}));
    start_client();
    auto failed = wait_for_kind("media-error");
    ASSERT_TRUE(failed) << m_server->describe_traffic();
    EXPECT_TRUE(failed->body["code"] == 3 || failed->body["code"] == 4) << failed->body;
    EXPECT_TRUE(m_client->running());
}

TEST_F(Media, with_no_sound_server_the_page_plays_on_and_the_log_says_nothing_is_heard) {
    ASSERT_NO_FATAL_FAILURE(serve_tone(Format{"mp3", "lamemp3enc", "audio/mpeg", nullptr}, 3));
    serve_playing(playback_script(Format{"mp3", "", "audio/mpeg", nullptr}));
    start_client();
    EXPECT_TRUE(wait_for_kind("sounding")) << m_client->stderr_text();
    EXPECT_TRUE(client_logged("no sound server (PulseAudio or PipeWire) listens"))
        << m_client->stderr_text();
    EXPECT_TRUE(m_client->running());
}

// A session whose sound server starts after the client: the client is its client within seconds,
// not only at its slow look-out for servers named elsewhere.
TEST_F(Media, a_sound_server_that_starts_after_the_client_is_found) {
    ASSERT_NO_FATAL_FAILURE(serve_tone(Format{"mp3", "lamemp3enc", "audio/mpeg", nullptr}, 3));
    serve_playing(playback_script(Format{"mp3", "", "audio/mpeg", nullptr}));
    start_client();
    ASSERT_TRUE(wait_for_kind("sounding")) << m_client->stderr_text();
    ASSERT_NO_FATAL_FAILURE(start_sound());
    std::string names;
    EXPECT_TRUE(poll_until(
        [&] {
            auto listed = SoundServer::client_names();
            names = listed ? listed.value() : listed.message();
            return names.find("ritmolenta\n") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << names;
    EXPECT_TRUE(m_client->running());
}

TEST_F(Media, a_sound_server_that_goes_away_leaves_the_client_running_and_says_why) {
    ASSERT_NO_FATAL_FAILURE(start_sound());
    ASSERT_NO_FATAL_FAILURE(serve_tone(Format{"mp3", "lamemp3enc", "audio/mpeg", nullptr}, 3));
    serve_playing(playback_script(Format{"mp3", "", "audio/mpeg", nullptr}));
    start_client();
    ASSERT_TRUE(wait_for_kind("sounding"));
    m_recording.reset();
    m_sound->stop();
    EXPECT_TRUE(client_logged("no sound server (PulseAudio or PipeWire) listens"))
        << m_client->stderr_text();
    EXPECT_TRUE(m_client->running());
}

// A page that plays the tone in a loop from the start, pauses at the control 'pause', plays
// again at 'play-again' and pauses for good at 'pause-again', reporting each step.
const char* const play_pause_play_pause = R"JS(
const audio = new Audio('/media/tone');
audio.loop = true;
audio.play().catch(e => report({kind: 'play-refused', name: e.name}));
audio.addEventListener('playing', () => report({kind: 'sounding'}));
untilControl('pause').then(() => { audio.pause(); report({kind: 'paused'}); });
untilControl('play-again').then(() => audio.play());
untilControl('pause-again').then(() => { audio.pause(); report({kind: 'paused-again'}); });
)JS";

constexpr const char* no_inhibit_warning = "audio plays, but the session may go idle or suspend";
constexpr const char* release_warning = "the idle and suspend inhibition could not be released";

// Where no component of the desktop can hold the session awake: nothing on the bus at all, or
// a portal whose backend holds nothing and no screen saver service.
struct NothingHolds {
    const char* name;
    bool refusing_portal;
};

class SessionThatCannotBeHeld : public Media, public ::testing::WithParamInterface<NothingHolds> {};

// A shop's player starts a track every few minutes all day. On a desktop that offers no way
// to keep the session awake, each start asks again and is refused again; the log says so once,
// and nothing that was never held is released.
TEST_P(SessionThatCannotBeHeld, is_told_once_for_many_tracks) {
    std::unique_ptr<DesktopProcess> portal;
    if (GetParam().refusing_portal) {
        auto started = DesktopProcess::start_stand_in("inhibit_portal.py", {"--refuse"}, m_env);
        ASSERT_TRUE(started) << started.message();
        portal = std::move(started).value();
    }
    ASSERT_NO_FATAL_FAILURE(start_sound());
    ASSERT_NO_FATAL_FAILURE(serve_tone(Format{"mp3", "lamemp3enc", "audio/mpeg", nullptr}, 3));
    // Five short tracks, each started and stopped by the page's timers, not by the media's own
    // end, which a loaded machine may hold up.
    serve_playing(R"JS(
const audio = new Audio('/media/tone');
audio.loop = true;
const pause = (ms) => new Promise(done => setTimeout(done, ms));
(async () => {
  for (let played = 1; played <= 5; ++played) {
    await audio.play();
    await pause(700);
    audio.pause();
    await pause(300);
  }
  report({kind: 'played', times: 5});
})().catch(e => report({kind: 'play-refused', name: e.name}));
)JS");
    start_client();
    ASSERT_TRUE(wait_for_kind("played")) << m_client->stderr_text();
    // The last track's questions may still be on their way when the page reports.
    EXPECT_TRUE(client_logged(no_inhibit_warning));
    const std::string log = m_client->stderr_text();
    EXPECT_EQ(count_of(log, no_inhibit_warning), 1u) << log;
    EXPECT_EQ(count_of(log, release_warning), 0u) << log;
    if (portal) {
        // Suspend and idle, then idle alone, for every track; nothing is held or closed.
        EXPECT_GE(portal->times_said("inhibit 8 "), 4u) << portal->output();
        EXPECT_EQ(portal->times_said("release"), 0u) << portal->output();
        EXPECT_EQ(portal->last_line_with("held "), "held 0") << portal->output();
    }
}

INSTANTIATE_TEST_SUITE_P(Media, SessionThatCannotBeHeld,
                         ::testing::Values(NothingHolds{"no_desktop_service", false},
                                           NothingHolds{"portal_that_holds_nothing", true}),
                         case_name);

// On X with no screen saver service, as under a plain window manager, the X server blanks the
// display by itself after its timeout. The real portal's gtk backend says it holds idle there
// although nothing behind it does, so the client keeps the X server's saver off itself while
// music plays, and lets it come on again once the music stops.
TEST_F(Media, on_x_the_display_does_not_blank_while_music_plays) {
    RITMO_SKIP_ON_WAYLAND("the client is no X client there, and the X server's saver is not its");
    const bool portal = offer_gtk_portal().ok();
    ASSERT_NO_FATAL_FAILURE(start_sound());
    ASSERT_NO_FATAL_FAILURE(serve_tone(Format{"mp3", "lamemp3enc", "audio/mpeg", nullptr}, 3));
    serve_playing(play_pause_play_pause);
    start_client();
    ASSERT_TRUE(wait_for_kind("sounding"));
    // No input has come for longer than this since the display started.
    set_screen_saver_timeout(*m_x, 1);
    EXPECT_FALSE(poll_until([&] { return screen_saver_active(*m_x); }, std::chrono::seconds(3)))
        << "the display blanked while music played";
    send_control(*m_server, "pause");
    ASSERT_TRUE(wait_for_kind("paused"));
    EXPECT_TRUE(poll_until([&] { return screen_saver_active(*m_x); }, generous_deadline))
        << "the display never blanked once the music stopped";
    if (portal) {
        EXPECT_EQ(count_of(m_client->stderr_text(), no_inhibit_warning), 0u)
            << m_client->stderr_text();
    }
}

// XFCE, MATE and plain window managers run the portal with its gtk backend, which refuses
// suspend and holds idle through the screen saver service: the client asks for idle alone
// then, and lets go of it without a warning, track after track.
TEST_F(Media, outside_gnome_the_real_portal_holds_idle_through_the_screen_saver_until_music_stops) {
    if (ws::Status offered = offer_gtk_portal(); !offered)
        GTEST_SKIP() << offered.message();
    // The backend looks for the screen saver service when the portal first starts it.
    auto saver = DesktopProcess::start_stand_in("screen_saver.py", {}, m_env);
    ASSERT_TRUE(saver) << saver.message();
    ASSERT_NO_FATAL_FAILURE(start_sound());
    ASSERT_NO_FATAL_FAILURE(serve_tone(Format{"mp3", "lamemp3enc", "audio/mpeg", nullptr}, 3));
    serve_playing(play_pause_play_pause);
    auto environment = client_environment(m_env);
    environment["G_MESSAGES_DEBUG"] = "ritmolenta";
    start_client({}, environment);
    DesktopProcess& held = *saver.value();
    ASSERT_TRUE(wait_for_kind("sounding"));
    EXPECT_TRUE(held.said("held 1\n")) << held.output() << m_client->stderr_text();

    send_control(*m_server, "pause");
    ASSERT_TRUE(wait_for_kind("paused"));
    EXPECT_TRUE(held.said("held 0\n")) << held.output();
    send_control(*m_server, "play-again");
    EXPECT_TRUE(poll_until([&] { return held.times_said("held 1\n") == 2; }, generous_deadline))
        << held.output();
    send_control(*m_server, "pause-again");
    ASSERT_TRUE(wait_for_kind("paused-again"));
    EXPECT_TRUE(
        poll_until([&] { return held.last_line_with("held ") == "held 0"; }, generous_deadline))
        << held.output();

    const std::string log = m_client->stderr_text();
    EXPECT_EQ(count_of(log, no_inhibit_warning), 0u) << log;
    EXPECT_EQ(count_of(log, release_warning), 0u) << log;
    // Suspend is refused once: the second track asks for idle alone from the start.
    EXPECT_EQ(count_of(log, "does not keep the session from suspending"), 1u) << log;
}

// A portal that takes the question and never answers: after a few seconds the client gives up
// on it, closes the request so that a late yes holds nothing, and holds idle through the screen
// saver instead; the main loop runs on meanwhile.
TEST_F(Media, a_portal_that_never_answers_is_closed_and_the_screen_saver_holds_instead) {
    auto portal = DesktopProcess::start_stand_in("inhibit_portal.py", {"--silent"}, m_env);
    ASSERT_TRUE(portal) << portal.message();
    auto saver = DesktopProcess::start_stand_in("screen_saver.py", {}, m_env);
    ASSERT_TRUE(saver) << saver.message();
    ASSERT_NO_FATAL_FAILURE(start_sound());
    ASSERT_NO_FATAL_FAILURE(serve_tone(Format{"mp3", "lamemp3enc", "audio/mpeg", nullptr}, 3));
    serve_playing(std::string(play_pause_play_pause) + R"JS(
// Bridge calls answer while the portal keeps the client waiting.
untilControl('ping').then(async () =>
  report({kind: 'pong', focused: await nativeBridge.window.get('main').isFocused()}));
)JS");
    start_client();
    ASSERT_TRUE(wait_for_kind("sounding"));
    ASSERT_TRUE(portal.value()->said(inhibit_question())) << portal.value()->output();
    send_control(*m_server, "ping");
    EXPECT_TRUE(wait_for_kind("pong"));
    EXPECT_EQ(saver.value()->times_said("held 1\n"), 0u) << "the portal was not waited for";

    EXPECT_TRUE(portal.value()->said("cancel\n")) << portal.value()->output();
    EXPECT_TRUE(saver.value()->said("held 1\n")) << saver.value()->output();
    send_control(*m_server, "pause");
    ASSERT_TRUE(wait_for_kind("paused"));
    EXPECT_TRUE(saver.value()->said("held 0\n")) << saver.value()->output();
    EXPECT_EQ(portal.value()->last_line_with("held "), "held 0");
    const std::string log = m_client->stderr_text();
    EXPECT_EQ(count_of(log, "the inhibit portal gave no answer"), 1u) << log;
    EXPECT_EQ(count_of(log, no_inhibit_warning), 0u) << log;
}

} // namespace
} // namespace e2e

namespace e2e {
namespace {

// The session bus as a desktop's media applet reads it: the MPRIS entries and their properties.
struct MprisEntry {
    std::string bus_name;
    std::string title;
    std::string identity;
};

std::optional<MprisEntry> find_mpris_entry() {
    g_autoptr(GError) failure = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (!bus)
        return std::nullopt;
    g_autoptr(GVariant) names = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!names)
        return std::nullopt;
    g_autofree const gchar** list = nullptr;
    g_variant_get(names, "(^a&s)", &list);
    for (const gchar** name = list; name && *name; ++name) {
        if (!g_str_has_prefix(*name, "org.mpris.MediaPlayer2."))
            continue;
        auto property = [&](const char* interface, const char* property) -> GVariant* {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, *name, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (!reply)
                return nullptr;
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            g_variant_unref(reply);
            return value;
        };
        MprisEntry entry{*name, "", ""};
        if (g_autoptr(GVariant) v = property("org.mpris.MediaPlayer2", "Identity"))
            if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
                entry.identity = g_variant_get_string(v, nullptr);
        if (g_autoptr(GVariant) v = property("org.mpris.MediaPlayer2.Player", "Metadata")) {
            const gchar* title = nullptr;
            if (g_variant_lookup(v, "xesam:title", "&s", &title))
                entry.title = title;
        }
        return entry;
    }
    return std::nullopt;
}

TEST_F(Media, music_holds_off_idle_and_suspend_until_it_stops_and_names_itself_to_the_desktop) {
    // A portal that holds suspend and idle, as GNOME's does.
    auto portal = DesktopProcess::start_stand_in("inhibit_portal.py", {}, m_env);
    ASSERT_TRUE(portal) << portal.message();
    DesktopProcess& held = *portal.value();
    ASSERT_NO_FATAL_FAILURE(start_sound());
    ASSERT_NO_FATAL_FAILURE(serve_tone(Format{"mp3", "lamemp3enc", "audio/mpeg", nullptr}, 3));
    serve_playing(R"JS(
navigator.mediaSession.metadata = new MediaMetadata({
  title: 'Утренний эфир', artist: 'Ритмолента', album: 'Смена'});
const audio = new Audio('/media/tone');
audio.loop = true;
audio.play().catch(e => report({kind: 'play-refused', name: e.name}));
audio.addEventListener('playing', () => report({kind: 'sounding'}), {once: true});
untilControl('pause').then(() => { audio.pause(); report({kind: 'paused'}); });
)JS");
    start_client();
    ASSERT_TRUE(wait_for_kind("sounding"));
    // Suspend (4) and idle (8), for the window that plays, under a token of the client's.
    EXPECT_TRUE(held.said(inhibit_question())) << held.output();
    EXPECT_TRUE(held.said("held 1\n")) << held.output();
    EXPECT_EQ(held.times_said("release"), 0u);

    std::optional<MprisEntry> entry;
    EXPECT_TRUE(poll_until([&] { return (entry = find_mpris_entry()) && !entry->title.empty(); },
                           generous_deadline));
    if (entry) {
        // The engine names the entry after the default application and shows the process's
        // application name as its Identity, read as Latin-1: the client gives it the last two
        // elements of its identifier and an ASCII name. DesktopEntry stays the engine's empty
        // one.
        EXPECT_TRUE(g_str_has_prefix(entry->bus_name.c_str(),
                                     "org.mpris.MediaPlayer2.ritmolenta.player."))
            << entry->bus_name;
        EXPECT_EQ(entry->identity, "Ritmolenta");
        EXPECT_EQ(entry->title, "Утренний эфир");
    }

    send_control(*m_server, "pause");
    ASSERT_TRUE(wait_for_kind("paused"));
    EXPECT_TRUE(held.said("release\n")) << held.output();
    EXPECT_EQ(held.last_line_with("held "), "held 0");
    EXPECT_EQ(count_of(m_client->stderr_text(), release_warning), 0u) << m_client->stderr_text();
}

// The desktop's media controls as playerctl drives them: the player by its name, what plays,
// and pause and play reaching the page.
TEST_F(Media, the_desktop_media_controls_name_the_player_and_pause_and_play_it) {
    const std::string playerctl = "/usr/bin/playerctl";
    if (!std::filesystem::exists(playerctl))
        GTEST_SKIP() << "playerctl is not installed (Debian's playerctl)";
    auto run = [&](const std::vector<std::string>& args) {
        auto process = ClientProcess::spawn(playerctl, args, client_environment(m_env));
        EXPECT_TRUE(process) << process.message();
        if (!process)
            return std::string();
        process.value()->wait_for_exit(generous_deadline);
        return process.value()->stdout_text();
    };
    ASSERT_NO_FATAL_FAILURE(start_sound());
    ASSERT_NO_FATAL_FAILURE(serve_tone(Format{"mp3", "lamemp3enc", "audio/mpeg", nullptr}, 3));
    serve_playing(R"JS(
navigator.mediaSession.metadata = new MediaMetadata({
  title: 'Утренний эфир', artist: 'Ритмолента', album: 'Смена'});
const audio = new Audio('/media/tone');
audio.loop = true;
audio.play().catch(e => report({kind: 'play-refused', name: e.name}));
audio.addEventListener('playing', () => report({kind: 'sounding'}));
audio.addEventListener('pause', () => report({kind: 'paused'}));
)JS");
    start_client();
    ASSERT_TRUE(wait_for_kind("sounding"));
    // The player's name is what playerctl -p takes: its bus name's first element.
    std::string players;
    EXPECT_TRUE(poll_until(
        [&] { return (players = run({"--list-all"})).find("ritmolenta") == 0; },
        generous_deadline))
        << players;
    EXPECT_TRUE(poll_until(
        [&] { return run({"-p", "ritmolenta", "metadata", "title"}) == "Утренний эфир\n"; },
        generous_deadline));
    EXPECT_EQ(run({"-p", "ritmolenta", "status"}), "Playing\n");

    run({"-p", "ritmolenta", "pause"});
    EXPECT_TRUE(wait_for_kind("paused"));
    run({"-p", "ritmolenta", "play"});
    EXPECT_TRUE(poll_until([&] { return reports_of("sounding").size() >= 2; }, generous_deadline))
        << m_server->describe_traffic();
}

// A muted element that plays is heard by no one: the session may go idle. Once it is unmuted the
// inhibition is taken, so the portal's silence before that is not an inhibition that came late.
TEST_F(Media, a_muted_element_that_plays_holds_off_nothing_until_it_is_unmuted) {
    auto portal = ClientProcess::spawn("/usr/bin/python3",
                                       {RITMO_E2E_SUPPORT_DIR "/inhibit_portal.py"},
                                       client_environment(m_env));
    ASSERT_TRUE(portal) << portal.message();
    ASSERT_TRUE(poll_until(
        [&] { return portal.value()->stdout_text().find("ready\n") != std::string::npos; },
        generous_deadline));
    ASSERT_NO_FATAL_FAILURE(start_sound());
    ASSERT_NO_FATAL_FAILURE(serve_tone(Format{"mp3", "lamemp3enc", "audio/mpeg", nullptr}, 3));
    serve_playing(R"JS(
const audio = new Audio('/media/tone');
audio.loop = true;
audio.muted = true;
audio.play().catch(e => report({kind: 'play-refused', name: e.name}));
const timer = setInterval(() => {
  if (audio.currentTime > 2) {
    clearInterval(timer);
    report({kind: 'muted-for-2-s'});
  }
}, 100);
untilControl('unmute').then(() => { audio.muted = false; report({kind: 'unmuted'}); });
)JS");
    start_client();
    ASSERT_TRUE(wait_for_kind("muted-for-2-s")) << m_client->stderr_text();
    EXPECT_EQ(portal.value()->stdout_text().find("inhibit"), std::string::npos)
        << portal.value()->stdout_text();
    send_control(*m_server, "unmute");
    ASSERT_TRUE(wait_for_kind("unmuted"));
    EXPECT_TRUE(poll_until(
        [&] { return portal.value()->stdout_text().find("inhibit 12") != std::string::npos; },
        generous_deadline))
        << portal.value()->stdout_text();
}

} // namespace
} // namespace e2e

namespace e2e {
namespace {

struct Hiding {
    const char* name;
    bool playing;
};

class HiddenPlayer : public Media, public ::testing::WithParamInterface<Hiding> {};

// A hidden page's timers run once a second; a player that plays keeps its 50 ms timer going
// (about 160 runs in 8 s), so it can start the next track on time, while a silent one is slowed
// as before (about 9). The bounds sit far from both.
TEST_P(HiddenPlayer, keeps_its_timers_at_the_normal_rate_only_while_it_plays) {
    const bool playing = GetParam().playing;
    if (playing) {
        ASSERT_NO_FATAL_FAILURE(start_sound());
        ASSERT_NO_FATAL_FAILURE(serve_tone(Format{"mp3", "lamemp3enc", "audio/mpeg", nullptr}, 3));
    }
    serve_playing(std::string("const playing = ") + (playing ? "true" : "false") + ";\n" + R"JS(
(async () => {
  if (playing) {
    const audio = new Audio('/media/tone');
    audio.loop = true;
    await audio.play();
  }
  let ticks = 0;
  setInterval(() => ticks++, 50);
  const main = nativeBridge.window.get('main');
  await main.hide();
  await new Promise(done => setTimeout(done, 8000));
  const hidden = {ticks, state: document.visibilityState};
  await main.show();
  report(Object.assign({kind: 'hidden-timers'}, hidden));
})().catch(e => report({kind: 'page-error', message: String(e)}));
)JS");
    start_client();
    auto hidden = wait_for_kind("hidden-timers");
    ASSERT_TRUE(hidden) << m_server->describe_traffic();
    EXPECT_EQ(hidden->body["state"], "hidden");
    const int ticks = hidden->body["ticks"].get<int>();
    if (playing)
        EXPECT_GT(ticks, 80) << "the playing player's timers were slowed";
    else
        EXPECT_LT(ticks, 40) << "a silent hidden page was not slowed";
    expect_no_page_errors();
}

INSTANTIATE_TEST_SUITE_P(Media, HiddenPlayer,
                         ::testing::Values(Hiding{"playing", true}, Hiding{"silent", false}),
                         case_name);

} // namespace
} // namespace e2e
