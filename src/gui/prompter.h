// Message boxes, questions, text inputs and file choices of the GUI, made by
// plain functions and shown through one replaceable prompter: the real one
// shows Qt's modal boxes; tests and the screenshot program install a
// ScriptedPrompter that records what was asked and answers from a script.
//
// GUI thread only. Box texts are shown as plain text, so outside text (a
// broker's or a peer's error) can never be read as markup.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

class QMessageBox;
class QWidget;

namespace kestrelvane {

enum class BoxKind { Information, Warning, Critical };
enum class Answer { Yes, No, Cancel };

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual void box(QWidget* parent, BoxKind kind, const QString& title, const QString& text) = 0;
  // True for "Yes".
  virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
  // The same with No as the default button (Enter answers No).
  virtual bool question_default_no(QWidget* parent, const QString& title, const QString& text) {
    return question(parent, title, text);
  }
  // Yes, No or Cancel; closing the box is Cancel.
  virtual Answer question_with_cancel(QWidget* parent, const QString& title, const QString& text) = 0;
  // The typed text, or nothing when cancelled.
  virtual std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                            const QString& initial) = 0;
  // The chosen path, or "" when cancelled.
  virtual QString file_choice(QWidget* parent, const QString& title, const QString& filter, bool save) = 0;
  // The same with a proposed file (a bare name opens in the working folder).
  virtual QString file_choice_at(QWidget* parent, const QString& title, const QString& filter, bool save,
                                 const QString& proposed) {
    (void)proposed;
    return file_choice(parent, title, filter, save);
  }
};

// The question box the real prompter shows (Yes and No, plus Cancel when
// asked), built but not run; the screenshot program renders it.
std::unique_ptr<QMessageBox> make_question_box(QWidget* parent, const QString& title, const QString& text,
                                               bool with_cancel = false, bool default_no = false);

// The prompter in force; a null one restores the real prompter.
Prompter& prompter();
void set_prompter(std::shared_ptr<Prompter> replacement);

void information(QWidget* parent, const QString& title, const QString& text);
void warning(QWidget* parent, const QString& title, const QString& text);
void critical(QWidget* parent, const QString& title, const QString& text);
bool question(QWidget* parent, const QString& title, const QString& text);
bool question_default_no(QWidget* parent, const QString& title, const QString& text);
Answer question_with_cancel(QWidget* parent, const QString& title, const QString& text);
std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                  const QString& initial = {});
QString open_file_choice(QWidget* parent, const QString& title, const QString& filter = {});
QString save_file_choice(QWidget* parent, const QString& title, const QString& filter = {});
QString open_file_choice_at(QWidget* parent, const QString& title, const QString& filter, const QString& proposed);
QString save_file_choice_at(QWidget* parent, const QString& title, const QString& filter, const QString& proposed);

// Records every prompt; questions, inputs and file choices take the next
// scripted answer (questions "No", three-way questions "Cancel", inputs
// cancelled, files "" when none is left).
class ScriptedPrompter : public Prompter {
 public:
  struct Shown {
    BoxKind kind;
    QString title;
    QString text;
  };
  void box(QWidget* parent, BoxKind kind, const QString& title, const QString& text) override;
  bool question(QWidget* parent, const QString& title, const QString& text) override;
  Answer question_with_cancel(QWidget* parent, const QString& title, const QString& text) override;
  std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                    const QString& initial) override;
  QString file_choice(QWidget* parent, const QString& title, const QString& filter, bool save) override;
  QString file_choice_at(QWidget* parent, const QString& title, const QString& filter, bool save,
                         const QString& proposed) override;

  std::vector<Shown> shown;  // boxes, in order
  std::vector<QString> asked;  // titles of questions, inputs and file choices
  std::vector<QString> questions;  // the text of each question, in order
  std::vector<QString> proposed;  // the text each input offered
  std::deque<bool> answers;
  std::deque<Answer> choices;  // for question_with_cancel
  std::deque<std::optional<QString>> inputs;
  std::deque<QString> files;
  std::vector<QString> proposed_files;  // what each file choice proposed
  // Runs after a box is recorded, as if the user closed it then.
  std::function<void(const Shown&)> on_box;
};

}  // namespace kestrelvane
