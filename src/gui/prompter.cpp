/*
 * Shows message boxes, questions, text inputs and file choosers through whichever prompter is
 * installed in slot(). Callers use the free functions, which copy the shared pointer out of the
 * slot and forward to the matching virtual method, so replacing the prompter redirects them all at
 * once. QtPrompter runs modal Qt dialogs and turns their result into the interface's return
 * values. ScriptedPrompter shows nothing: it logs what it was asked and pops its replies from
 * queues that the caller fills beforehand.
 */
#include "gui/prompter.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace kestrelvane {
namespace {

class QtPrompter : public Prompter {
 public:
  void box(QWidget* parent, BoxKind kind, const QString& title, const QString& text) override {
    // A kind other than Information or Warning falls through to Critical, so a new BoxKind would
    // show as an error until it gets its own case here.
    const auto icon = kind == BoxKind::Information ? QMessageBox::Information
                      : kind == BoxKind::Warning   ? QMessageBox::Warning
                                                   : QMessageBox::Critical;
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    // Qt's default format guesses from the content whether a text is rich text, so the format has
    // to be fixed before the box runs.
    box.setTextFormat(Qt::PlainText);
    box.exec();
  }
  bool question(QWidget* parent, const QString& title, const QString& text) override {
    // The temporary unique_ptr lives until the end of the full expression, so the box outlasts
    // exec(). Only Yes compares equal; a dismissed box counts as false.
    return make_question_box(parent, title, text)->exec() == QMessageBox::Yes;
  }
  bool question_default_no(QWidget* parent, const QString& title, const QString& text) override {
    return make_question_box(parent, title, text, false, true)->exec() == QMessageBox::Yes;
  }
  Answer question_with_cancel(QWidget* parent, const QString& title, const QString& text) override {
    const int clicked = make_question_box(parent, title, text, true)->exec();
    return clicked == QMessageBox::Yes ? Answer::Yes : clicked == QMessageBox::No ? Answer::No : Answer::Cancel;
  }
  std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                    const QString& initial) override {
    bool ok = false;
    QString value = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
    // The flag tells a cancelled dialog from OK pressed on an empty field, which returns an empty
    // QString and not nullopt.
    if (!ok) return std::nullopt;
    return value;
  }
  QString file_choice(QWidget* parent, const QString& title, const QString& filter, bool save) override {
    return save ? QFileDialog::getSaveFileName(parent, title, {}, filter)
                : QFileDialog::getOpenFileName(parent, title, {}, filter);
  }
  QString file_choice_at(QWidget* parent, const QString& title, const QString& filter, bool save,
                         const QString& proposed) override {
    return save ? QFileDialog::getSaveFileName(parent, title, proposed, filter)
                : QFileDialog::getOpenFileName(parent, title, proposed, filter);
  }
};

// Built on first use, so a call made during another file's static initialisation still finds a
// prompter. The reference lets set_prompter() assign in place.
std::shared_ptr<Prompter>& slot() {
  static std::shared_ptr<Prompter> current = std::make_shared<QtPrompter>();
  return current;
}

}  // namespace

std::unique_ptr<QMessageBox> make_question_box(QWidget* parent, const QString& title, const QString& text,
                                               bool with_cancel, bool default_no) {
  auto buttons = QMessageBox::Yes | QMessageBox::No;
  if (with_cancel) buttons |= QMessageBox::Cancel;
  auto box = std::make_unique<QMessageBox>(QMessageBox::Question, title, text, buttons, parent);
  box->setTextFormat(Qt::PlainText);
  // Ties Escape and the window's close button to Cancel, which question_with_cancel() then reports
  // as Answer::Cancel.
  if (with_cancel) box->setEscapeButton(QMessageBox::Cancel);
  if (default_no) box->setDefaultButton(QMessageBox::No);
  return box;
}

// The reference is good only while this prompter stays installed; the functions below hold a
// shared_ptr copy instead.
Prompter& prompter() { return *slot(); }

void set_prompter(std::shared_ptr<Prompter> replacement) {
  // The slot is never left null, so its users can dereference it without a check.
  slot() = replacement ? std::move(replacement) : std::make_shared<QtPrompter>();
}

void information(QWidget* parent, const QString& title, const QString& text) {
  // The copy keeps the prompter alive while its modal box runs: the nested event loop can reach
  // set_prompter(), which could otherwise destroy the object whose method is still on the stack.
  // The functions below copy for the same reason.
  auto keep = slot();
  keep->box(parent, BoxKind::Information, title, text);
}
void warning(QWidget* parent, const QString& title, const QString& text) {
  auto keep = slot();
  keep->box(parent, BoxKind::Warning, title, text);
}
void critical(QWidget* parent, const QString& title, const QString& text) {
  auto keep = slot();
  keep->box(parent, BoxKind::Critical, title, text);
}
bool question(QWidget* parent, const QString& title, const QString& text) {
  auto keep = slot();
  return keep->question(parent, title, text);
}
bool question_default_no(QWidget* parent, const QString& title, const QString& text) {
  auto keep = slot();
  return keep->question_default_no(parent, title, text);
}
Answer question_with_cancel(QWidget* parent, const QString& title, const QString& text) {
  auto keep = slot();
  return keep->question_with_cancel(parent, title, text);
}
std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                  const QString& initial) {
  auto keep = slot();
  return keep->text_input(parent, title, label, initial);
}
QString open_file_choice(QWidget* parent, const QString& title, const QString& filter) {
  auto keep = slot();
  return keep->file_choice(parent, title, filter, false);
}
QString save_file_choice(QWidget* parent, const QString& title, const QString& filter) {
  auto keep = slot();
  return keep->file_choice(parent, title, filter, true);
}

QString open_file_choice_at(QWidget* parent, const QString& title, const QString& filter, const QString& proposed) {
  auto keep = slot();
  return keep->file_choice_at(parent, title, filter, false, proposed);
}
QString save_file_choice_at(QWidget* parent, const QString& title, const QString& filter, const QString& proposed) {
  auto keep = slot();
  return keep->file_choice_at(parent, title, filter, true, proposed);
}

QString ScriptedPrompter::file_choice_at(QWidget* parent, const QString& title, const QString& filter, bool save,
                                         const QString& proposed) {
  // Only recorded. The reply still comes from the `files` queue, whatever was proposed.
  proposed_files.push_back(proposed);
  return file_choice(parent, title, filter, save);
}

void ScriptedPrompter::box(QWidget*, BoxKind kind, const QString& title, const QString& text) {
  shown.push_back({kind, title, text});
  // Runs after the entry is stored, so the callback already finds this box in `shown`.
  if (on_box) on_box(shown.back());
}

bool ScriptedPrompter::question(QWidget*, const QString& title, const QString& text) {
  asked.push_back(title);
  questions.push_back(text);
  // question_default_no() is not overridden in this class, so it arrives here through the base
  // class and uses the same queue.
  if (answers.empty()) return false;
  const bool answer = answers.front();
  answers.pop_front();
  return answer;
}

Answer ScriptedPrompter::question_with_cancel(QWidget*, const QString& title, const QString& text) {
  asked.push_back(title);
  questions.push_back(text);
  if (choices.empty()) return Answer::Cancel;
  const Answer answer = choices.front();
  choices.pop_front();
  return answer;
}

std::optional<QString> ScriptedPrompter::text_input(QWidget*, const QString& title, const QString&,
                                                    const QString& initial) {
  asked.push_back(title);
  proposed.push_back(initial);
  if (inputs.empty()) return std::nullopt;
  // An entry may itself be nullopt, which scripts a cancel in mid-queue: {"a", nullopt, "b"} gives
  // a text, a cancel, then a text.
  auto answer = inputs.front();
  inputs.pop_front();
  return answer;
}

QString ScriptedPrompter::file_choice(QWidget*, const QString& title, const QString&, bool) {
  asked.push_back(title);
  if (files.empty()) return {};
  QString answer = files.front();
  files.pop_front();
  return answer;
}

}  // namespace kestrelvane
