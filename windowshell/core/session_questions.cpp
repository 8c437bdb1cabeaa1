// The questions pages ask, each bound to the document that asked it, and what else a document
// leaves behind when it goes.
#include "core/session.h"

#include <vector>

namespace ws::core {

void Session::ask(std::string_view parent_label, std::uint64_t document,
                  const QuestionDialog& dialog, std::function<void(bool)> done) {
    if (!find(parent_label) || m_documents.bound_token(parent_label) != document) {
        done(false);
        return;
    }
    const std::uint64_t id = ++m_last_question;
    m_questions.emplace(id, Question{std::string(parent_label), std::move(done)});
    m_backend.ask(parent_label, document, dialog,
                  [self = std::weak_ptr<Session*>(m_self), id](bool yes) {
                      const auto alive = self.lock();
                      if (!alive || !*alive)
                          return;
                      // A question the session ended has had its answer.
                      auto& questions = (*alive)->m_questions;
                      const auto it = questions.find(id);
                      if (it == questions.end())
                          return;
                      auto answer = std::move(it->second.done);
                      questions.erase(it);
                      answer(yes);
                  });
}

void Session::end_questions(std::string_view label) {
    std::vector<std::function<void(bool)>> ended;
    for (auto it = m_questions.begin(); it != m_questions.end();) {
        if (it->second.label == label) {
            ended.push_back(std::move(it->second.done));
            it = m_questions.erase(it);
        } else {
            ++it;
        }
    }
    if (ended.empty())
        return;
    m_backend.close_questions(label);
    for (auto& answer : ended)
        answer(false);
}

void Session::page_gone(std::string_view label) {
    end_questions(label);
    // Nobody is left to read what the page's requests bring, so they stop holding their
    // connections and bodies; any answer that is already on its way is dropped.
    m_modules.page_gone(std::string(label));
}

} // namespace ws::core
