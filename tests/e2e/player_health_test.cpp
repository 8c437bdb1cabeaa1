// A player left running all day must not stay silent: a page whose web process hangs, Web Audio
// after the sound server comes back and a page whose memory grows without end each come back
// playing by themselves.
#include "support/client_test.h"
#include "support/settled_player.h"
#include "support/sound_server.h"

namespace e2e {
namespace {

class PlayerHealth : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        auto sound = SoundServer::start(client_environment(m_env));
        ASSERT_TRUE(sound) << sound.message();
        m_sound = std::move(sound).value();
        const std::string path = "/tmp/tone.wav";
        ws::Status made = make_tone_file("wavenc", 3, path);
        ASSERT_TRUE(made) << made.message();
        auto bytes = read_file(path);
        ASSERT_TRUE(bytes) << bytes.message();
        m_server->set_page(service_host(), "/media/tone",
                           {.content_type = "audio/wav", .body = bytes.value()});
    }

    // Whether the sink plays the tone now: recorded until a tenth of a second is louder than
    // tone_heard, or the generous deadline has passed.
    bool tone_heard_now() {
        auto recording = SinkRecording::start(client_environment(m_env));
        EXPECT_TRUE(recording) << recording.message();
        if (!recording)
            return false;
        auto samples = recording.value()->finish_once_louder_than(tone_heard);
        EXPECT_TRUE(samples) << samples.message();
        return samples && loudest_rms(samples.value()) > tone_heard;
    }

    bool client_logged(const std::string& text) {
        return poll_until(
            [&] { return m_client->stderr_text().find(text) != std::string::npos; },
            generous_deadline);
    }

    std::size_t count_in_log(const std::string& text) {
        const std::string log = m_client->stderr_text();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    // A 440 Hz tone at amplitude 0.5 has an RMS of about 0.354; silence has none.
    static constexpr double tone_heard = 0.25;

    std::unique_ptr<SoundServer> m_sound;
};

// The settled player plays the tone in a loop and reports 'sounding', with its document's start,
// once a second has played.
const std::string looped_tone = R"JS(
if (playerSettled) {
  const audio = new Audio('/media/tone');
  audio.loop = true;
  audio.play().catch(e => report({kind: 'play-refused', name: e.name}));
  const timer = setInterval(() => {
    if (audio.currentTime > 1) {
      clearInterval(timer);
      report({kind: 'sounding', at: performance.timeOrigin});
    }
  }, 100);
}
)JS";

TEST_F(PlayerHealth, a_player_whose_main_thread_hangs_is_ended_and_comes_back_playing) {
    serve_settled_player(looped_tone + R"JS(
// Only the first document hangs: the one loaded after it must play on.
if (playerSettled && !localStorage.getItem('hung'))
  untilControl('hang').then(() => {
    localStorage.setItem('hung', '1');
    setTimeout(() => { for (;;) {} }, 500);
  });
)JS");
    start_client();
    auto first = wait_for_kind("sounding");
    ASSERT_TRUE(first) << m_server->describe_traffic() << m_client->stderr_text();

    send_control(*m_server, "hang");
    EXPECT_TRUE(client_logged("its web process has stopped answering")) << m_client->stderr_text();
    auto again = wait_for_kind("sounding", [&](const Report& r) {
        return r.body["at"].get<double>() > first->body["at"].get<double>();
    });
    ASSERT_TRUE(again) << "the hung player was not loaded again: " << m_client->stderr_text();
    EXPECT_TRUE(tone_heard_now());
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

// Web Audio does not come back in a web process whose sound server went away: the client gives
// the page a new process once a server listens again, and the page plays through it.
TEST_F(PlayerHealth, web_audio_plays_again_after_the_sound_server_restarts) {
    serve_settled_player(R"JS(
if (playerSettled) {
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
      report({kind: 'sounding', at: performance.timeOrigin});
    }
  }, 100);
}
)JS");
    start_client();
    auto first = wait_for_kind("sounding");
    ASSERT_TRUE(first) << m_server->describe_traffic() << m_client->stderr_text();
    ASSERT_TRUE(tone_heard_now());

    m_sound->stop();
    ASSERT_TRUE(client_logged("no sound server (PulseAudio or PipeWire) listens"))
        << m_client->stderr_text();
    auto sound = SoundServer::start(client_environment(m_env));
    ASSERT_TRUE(sound) << sound.message();
    m_sound = std::move(sound).value();

    EXPECT_TRUE(client_logged("window `main`: the sound server is back")) << m_client->stderr_text();
    auto again = wait_for_kind("sounding", [&](const Report& r) {
        return r.body["at"].get<double>() > first->body["at"].get<double>();
    });
    ASSERT_TRUE(again) << "the page was not given a new web process: " << m_client->stderr_text();
    EXPECT_TRUE(tone_heard_now());
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

// A page that keeps everything it ever made grows without end; the engine ends its web process
// at the client's limit, long before the machine would swap, and the page comes back playing.
TEST_F(PlayerHealth, a_player_that_grows_past_the_memory_limit_is_ended_and_comes_back_playing) {
    serve_settled_player(looped_tone + R"JS(
if (playerSettled && !localStorage.getItem('grown'))
  untilControl('grow').then(() => {
    localStorage.setItem('grown', '1');
    const hoard = [];
    setInterval(() => hoard.push(new Uint8Array(16 << 20).fill(1)), 200);
  });
)JS");
    start_client();
    auto first = wait_for_kind("sounding");
    ASSERT_TRUE(first) << m_server->describe_traffic() << m_client->stderr_text();

    send_control(*m_server, "grow");
    const std::string ended = "window `main`: the web process of its page ended: it used more "
                              "memory than a web process is allowed (" +
                              service_origin() + "/webplayer/)";
    EXPECT_TRUE(client_logged(ended)) << m_client->stderr_text();
    auto again = wait_for_kind("sounding", [&](const Report& r) {
        return r.body["at"].get<double>() > first->body["at"].get<double>();
    });
    ASSERT_TRUE(again) << "the grown player was not loaded again: " << m_client->stderr_text();
    EXPECT_TRUE(tone_heard_now());
    EXPECT_EQ(count_in_log(ended), 1u) << m_client->stderr_text();
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

} // namespace
} // namespace e2e
