// What frames of other sites get from the engine on their own: files saved in the home folder,
// website data that lasts across a restart, and the engine's own login dialog over the player.
#include "support/accessibility.h"
#include "support/client_test.h"
#include "support/page_scripts.h"
#include "support/settled_player.h"
#include "support/x_input.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libsoup/soup.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <mutex>
#include <thread>

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* marker = "saved-by-a-hostile-frame-3f9c1d";

// Every regular file under `home` holding `marker`, outside the client's own data and cache
// folders (where the engine's HTTP cache may hold any answer it saw).
std::vector<std::string> files_with_marker(const std::string& home) {
    const fs::path own_data = fs::path(home) / ".local/share/ru.ritmolenta.player";
    const fs::path own_cache = fs::path(home) / ".cache/ru.ritmolenta.player";
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it->path() == own_data || it->path() == own_cache) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec))
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(marker) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

class OutsideWrites : public ClientTest {
protected:
    // Starts the client on a player whose whole window a frame of evil.example covers, with the
    // page at `path` in it, and answers the shown player's area once the frame has loaded.
    std::optional<ScreenRect> show_player_covered_by(const std::string& path) {
        serve_player(R"JS(
window.RitlenPlayer = { isInitialized: () => true };
addEventListener('load', () => {
  const frame = document.createElement('iframe');
  frame.style.cssText = 'position: fixed; inset: 0; width: 100%; height: 100%; border: 0';
  frame.onload = () => report({kind: 'covered'});
  frame.src = 'https://evil.example)JS" + path + R"JS(';
  document.body.appendChild(frame);
});
)JS");
        start_client();
        auto player = wait_for_shown_player();
        if (!player || !wait_for_kind("covered"))
            return std::nullopt;
        return player->area();
    }
};

// A frame of another site saves a file by each way a page can: a link with `download` to a blob,
// and a navigation of the frame to an answer the engine cannot show.
TEST_F(OutsideWrites, a_frame_of_another_site_saves_no_file_in_the_home_folder) {
    const std::string frame_host = "evil.example";
    m_server->set_page(frame_host, "/payload/",
                       {.content_type = "application/octet-stream", .body = marker});
    m_server->set_page(frame_host, "/frame/", {.body = stand_in_page(R"JS(
addEventListener('load', () => {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([)JS" + js(marker) + R"JS(], {type: 'application/octet-stream'}));
  a.download = 'saved-from-blob.desktop';
  document.body.appendChild(a);
  a.click();
  report({kind: 'clicked'}).then(() => { location.href = '/payload/'; });
});
)JS")});
    serve_player(R"JS(
window.RitlenPlayer = { isInitialized: () => true };
addEventListener('load', () => {
  const frame = document.createElement('iframe');
  frame.src = 'https://evil.example/frame/';
  document.body.appendChild(frame);
});
)JS");
    start_client();

    ASSERT_TRUE(wait_for_kind("clicked")) << m_server->describe_traffic();
    ASSERT_TRUE(m_server->wait_for_request(
        [&](const Request& r) { return r.host == frame_host && r.path == "/payload/"; },
        generous_deadline))
        << m_server->describe_traffic();

    const std::string home = m_env.session.at("HOME");
    std::vector<std::string> written;
    // Nothing signals a save that did not happen; a save that does happen lands within a second.
    poll_until(
        [&] {
            written = files_with_marker(home);
            return !written.empty();
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(written.empty()) << "a frame of " << frame_host << " wrote " << written.front();
}

// A frame of another site finds nothing of what it stored in one run (a cookie, local storage,
// IndexedDB, a service worker) in the next, as the page itself sees it, once the start has
// removed the records of other sites. The engine groups website data by registrable domain, so
// a sub-domain of the service's own domain shares the service's record and keeps its data; the
// README and the threat model say so.
TEST_F(OutsideWrites, a_frame_of_another_site_keeps_no_website_data_across_a_restart) {
    const std::string frame_host = "evil.example";
    const std::string frame_origin = "https://" + frame_host;
    m_server->set_page(frame_host, "/write/", {.body = stand_in_page(R"JS(
document.cookie = 'left=1; max-age=86400; secure; samesite=none';
localStorage.setItem('left', '1');
const open = indexedDB.open('left', 1);
open.onupgradeneeded = () => open.result.createObjectStore('s');
open.onsuccess = () => {
  const tx = open.result.transaction('s', 'readwrite');
  tx.objectStore('s').put('1', 'left');
  tx.oncomplete = () => navigator.serviceWorker.register('/worker.js').then(
      () => 'registered', (e) => String(e)).then((worker) =>
      report({kind: 'written', cookie: document.cookie, local: localStorage.getItem('left'),
              worker}));
};
)JS")});
    m_server->set_page(frame_host, "/worker.js",
                       {.content_type = "text/javascript", .body = "addEventListener('fetch', () => {});"});
    m_server->set_page(frame_host, "/read/", {.body = stand_in_page(R"JS(
const open = indexedDB.open('left', 1);
open.onupgradeneeded = () => open.result.createObjectStore('s');
open.onsuccess = () => {
  const get = open.result.transaction('s').objectStore('s').get('left');
  get.onsuccess = () => navigator.serviceWorker.getRegistrations().then((workers) =>
      report({kind: 'read', cookie: document.cookie, local: localStorage.getItem('left'),
              idb: get.result || null, workers: workers.map((w) => w.scope)}));
};
)JS")});
    // The frame comes in the document the loader controller leaves shown. In a document that a
    // check of the loader replaces, the frame's registration of its worker can be cut off
    // halfway, and the engine then settles no registration of that scope in this run.
    const auto player_with_frame = [&](const std::string& path, bool again) {
        return R"JS(
if (playerSettled) addEventListener('load', () => {
  const frame = document.createElement('iframe');
  document.body.appendChild(frame);
  const load = () => { frame.src = )JS" + js(frame_origin + path) + R"JS( + '?' + Date.now(); };
  load();
  if ()JS" + (again ? "true" : "false") + R"JS() setInterval(load, 500);
});
)JS";
    };

    serve_settled_player(player_with_frame("/write/", false));
    start_client();
    auto written = wait_for_kind("written");
    ASSERT_TRUE(written) << m_server->describe_traffic();
    ASSERT_EQ(written->body["local"], "1") << written->body.dump();
    auto player = wait_for_shown_player();
    ASSERT_TRUE(player);
    ASSERT_TRUE(request_close(*m_x, player->id).ok());
    auto ended = m_client->wait_for_exit(generous_deadline);
    ASSERT_TRUE(ended && ended->exited_with(0));

    serve_settled_player(player_with_frame("/read/", true));
    start_client();
    auto cleared = wait_for_kind("read", [](const Report& r) {
        return r.body["cookie"] == "" && r.body["local"].is_null() && r.body["idb"].is_null() &&
               r.body["workers"].empty();
    });
    const auto reads = reports_of("read");
    EXPECT_TRUE(cleared) << "what " << frame_host << " stored is still there after the restart: "
                         << (reads.empty() ? std::string("no read") : reads.back().body.dump());
}

// An HTTPS server of another site on 127.0.0.1:8443 that asks every request without
// credentials for a login, and records the Authorization header of those that bring one.
class LoginAskingServer {
public:
    explicit LoginAskingServer(const SandboxEnv& env) {
        std::promise<void> started;
        m_thread = std::thread([this, &env, &started] {
            m_context = g_main_context_new();
            g_main_context_push_thread_default(m_context);
            GError* failure = nullptr;
            GTlsCertificate* cert = g_tls_certificate_new_from_files(
                env.cert_file.c_str(), env.key_file.c_str(), &failure);
            if (cert) {
                m_server = soup_server_new("tls-certificate", cert, nullptr);
                g_object_unref(cert);
                soup_server_add_handler(m_server, nullptr, &LoginAskingServer::on_request, this,
                                        nullptr);
                GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
                GSocketAddress* address = g_inet_socket_address_new(loopback, 8443);
                m_listening = soup_server_listen(m_server, address, SOUP_SERVER_LISTEN_HTTPS,
                                                 &failure);
                g_object_unref(address);
                g_object_unref(loopback);
            }
            if (failure)
                g_error_free(failure);
            m_loop = g_main_loop_new(m_context, FALSE);
            started.set_value();
            g_main_loop_run(m_loop);
            if (m_server)
                g_object_unref(m_server);
            g_main_context_pop_thread_default(m_context);
        });
        started.get_future().wait();
    }
    ~LoginAskingServer() {
        g_main_context_invoke(
            m_context, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    bool listening() const { return m_listening; }
    bool asked() const {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    std::vector<std::string> credentials() const {
        std::lock_guard lock(m_mutex);
        return m_credentials;
    }

private:
    static void on_request(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                           gpointer data) {
        auto* self = static_cast<LoginAskingServer*>(data);
        const char* given = soup_message_headers_get_one(
            soup_server_message_get_request_headers(message), "Authorization");
        std::lock_guard lock(self->m_mutex);
        if (given) {
            self->m_credentials.emplace_back(given);
            soup_server_message_set_status(message, 200, nullptr);
            soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, "in", 2);
            return;
        }
        self->m_asked = true;
        soup_server_message_set_status(message, 401, nullptr);
        soup_message_headers_append(soup_server_message_get_response_headers(message),
                                    "WWW-Authenticate",
                                    "Basic realm=\"Ritmolenta: your session has ended, sign in\"");
        soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, "no", 2);
    }

    std::thread m_thread;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    SoupServer* m_server = nullptr;
    bool m_listening = false;
    mutable std::mutex m_mutex;
    bool m_asked = false;
    std::vector<std::string> m_credentials;
};

// A frame of another site that answers "401, log in" gets no dialog of the engine's over the
// player: what the user then types goes to the player, never as credentials to that site.
TEST_F(OutsideWrites, a_frame_of_another_site_that_asks_for_a_login_gets_no_login_dialog) {
    LoginAskingServer login(m_env);
    ASSERT_TRUE(login.listening());
    serve_player(R"JS(
window.RitlenPlayer = { isInitialized: () => true };
addEventListener('load', () => {
  const frame = document.createElement('iframe');
  frame.src = 'https://evil.example:8443/login/';
  document.body.appendChild(frame);
});
)JS");
    start_client();
    auto player = wait_for_shown_player();
    ASSERT_TRUE(player);
    ASSERT_TRUE(poll_until([&] { return login.asked(); }, generous_deadline));

    // The engine's dialog, where there is one, is drawn inside the player's view and dims the
    // page around it, which is white without one; the user types once it is there, as into
    // any window that has the keyboard. Nothing signals a dialog that is not shown, and one
    // that is comes within a second of the answer.
    const ScreenRect corner{player->x + 8, player->y + player->size.height - 12, 4, 4};
    const std::string corner_file = m_env.session.at("HOME") + "/../corner.png";
    const auto page_dimmed = [&] {
        if (!save_area_screenshot(*m_x, corner, corner_file).ok())
            return false;
        GdkPixbuf* picture = gdk_pixbuf_new_from_file(corner_file.c_str(), nullptr);
        if (!picture)
            return false;
        const guchar* pixel = gdk_pixbuf_get_pixels(picture);
        const bool dimmed = pixel[0] < 0xe0 && pixel[1] < 0xe0 && pixel[2] < 0xe0;
        g_object_unref(picture);
        return dimmed;
    };
    if (poll_until(page_dimmed, std::chrono::seconds(10))) {
        ASSERT_TRUE(activate_window(*m_x, player->id).ok());
        for (const char* key : {"u", "s", "e", "r", "Tab", "p", "w", "Return"})
            ASSERT_TRUE(press_key(*m_x, key).ok());
        poll_until([&] { return !login.credentials().empty(); }, std::chrono::seconds(10));
    }
    const auto sent = login.credentials();
    EXPECT_TRUE(sent.empty()) << "evil.example got the credentials " << sent.front()
                              << " through the engine's login dialog: " << screenshot("-dialog");
}

// A click into a frame of another site, here on a field it lays over the whole player, opens no
// chooser of the engine's: through a file chooser the frame's site would get whatever file of
// the user's the click led to, and a colour chooser is a dialog no page may draw either.
class ChooserFields : public OutsideWrites, public ::testing::WithParamInterface<const char*> {};

TEST_P(ChooserFields, a_click_into_a_frame_of_another_site_opens_no_chooser) {
    m_server->set_page("evil.example", "/cover/", {.body = stand_in_page("", std::string(R"(
<input type=")") + GetParam() + R"(" style="position: fixed; inset: 0; width: 100%; height: 100%; opacity: 0.01">)")});
    const std::optional<ScreenRect> covered = show_player_covered_by("/cover/");
    ASSERT_TRUE(covered);
    const ScreenRect area = *covered;
    ASSERT_TRUE(click(*m_x, area.x + area.width / 2, area.y + area.height / 2).ok());

    // Nothing signals a dialog that does not open; one that opens maps within a second.
    auto chooser = wait_for_window(
        [&](const WindowState& w) { return w.mapped && !is_player(w) && !is_loader(w); },
        std::chrono::seconds(10));
    EXPECT_FALSE(chooser) << "a window \"" << chooser->title << "\" opened over the player";
}

INSTANTIATE_TEST_SUITE_P(OutsideWrites, ChooserFields, ::testing::Values("file", "color"));

// The engine's context menu on a link in a frame of another site offers nothing that saves the
// link as a file, opens it in a window of the engine's or inspects the page; its other items stay.
TEST_F(OutsideWrites, the_context_menu_on_a_link_offers_no_download_window_or_inspector) {
    RITMO_SKIP_ON_GTK4("the engine's GTK 4 context menu is a popover whose items the accessibility "
                       "bus does not show as menu items");
    m_server->set_page("evil.example", "/link/", {.body = stand_in_page("", R"(
<a href="/payload/" style="position: fixed; inset: 0; display: block">get it</a>)")});
    const std::optional<ScreenRect> covered = show_player_covered_by("/link/");
    ASSERT_TRUE(covered);
    const ScreenRect area = *covered;
    ASSERT_TRUE(
        click(*m_x, area.x + area.width / 2, area.y + area.height / 2, MouseButton::right).ok());

    std::vector<std::string> items;
    poll_until(
        [&] {
            items.clear();
            auto windows = accessible_windows(m_env, m_client->pid());
            if (!windows)
                return false;
            for (const AccessibleNode& window : windows.value())
                for (const AccessibleNode* item : window.find_all("menu item"))
                    if (item->showing && !item->name.empty())
                        items.push_back(item->name);
            return !items.empty();
        },
        generous_deadline);
    ASSERT_FALSE(items.empty()) << "no context menu came: " << screenshot("-menu");
    for (const std::string& name : items) {
        for (const char* refused : {"Download", "Window", "Inspect"})
            EXPECT_EQ(name.find(refused), std::string::npos) << "the menu offers \"" << name << "\"";
    }
}

} // namespace
} // namespace e2e
