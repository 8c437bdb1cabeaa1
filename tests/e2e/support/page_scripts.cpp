#include "support/page_scripts.h"

#include "support/sandbox_env.h"

namespace e2e {

std::string report_kind(const Report& report) {
    if (!report.body.is_object())
        return "";
    auto kind = report.body.find("kind");
    return kind != report.body.end() && kind->is_string() ? kind->get<std::string>() : "";
}

std::string run_in_window(const std::string& label, const std::string& script) {
    const std::string origin = "https://" + build_paths().service_host;
    std::string payload = "(() => {\nconst report = (value) => fetch('" + origin +
                          "/report', {method: 'POST', body: JSON.stringify(value)});\n" + script +
                          "\n})();";
    return "nativeBridge.invoke('evaluate_javascript', {windowLabel: " +
           nlohmann::json(label).dump() + ", payload: " + nlohmann::json(payload).dump() +
           "}).catch((e) => report({kind: 'invoke-failed', message: String(e)}));";
}

} // namespace e2e
