/*
 * Builds script text in which the label and the payload are embedded as JSON literals, so quotes
 * and line breaks cannot end them early.
 */
#include "support/page_scripts.h"

#include "support/sandbox_env.h"

#include <nlohmann/json.hpp>

namespace e2e {

std::string js(const std::string& text) {
    return nlohmann::json(text).dump();
}

std::string run_in_window(const std::string& label, const std::string& script) {
    const std::string origin = service_origin();
    // The line break after script keeps a trailing // comment from swallowing the end of the
    // wrapper.
    std::string payload = "(() => {\nconst report = (value) => fetch('" + origin +
                          "/report', {method: 'POST', body: JSON.stringify(value)});\n" + script +
                          "\n})();";
    return "nativeBridge.invoke('evaluate_javascript', {windowLabel: " + js(label) +
           ", payload: " + js(payload) +
           "}).catch((e) => report({kind: 'invoke-failed', message: String(e)}));";
}

} // namespace e2e
