/*
 * Builds a modal window in one of two forms: export shows a strategy as formatted JSON to copy or
 * save, while import takes JSON that is pasted or read from a file, checks it and keeps the parsed
 * result. The mode is fixed at construction and decides which buttons exist, so handlers and
 * queries test a button pointer to tell the forms apart. File reading and its check run on a
 * worker, whose answer then updates the widgets. A passing check leaves its document in passed_
 * until the text is edited, and importing uses that copy or checks again.
 */
#include "strategy/gui/import_export_dialog.h"

#include <exception>

#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTextCodec>
#include <QVBoxLayout>

#include "gui/gui_logging.h"
#include "gui/prompter.h"
#include "gui/qt_convert.h"
#include "strategy/gui/editor_kit.h"
#include "strategy/strategy_document.h"

namespace kestrelvane {

namespace se = strategy_editor;

namespace {

constexpr auto JSON_FILTER = "JSON Files (*.json)";

// Built on first use and shared by the setter and run_import_export_dialog. While it is empty, the
// dialog runs through exec.
ImportExportRunner& runner() {
  static ImportExportRunner r;
  return r;
}

// Strict UTF-8: any byte sequence that does not decode is refused.
std::optional<QString> decode_utf8(const QByteArray& bytes) {
  QTextCodec* codec = QTextCodec::codecForName("UTF-8");
  QTextCodec::ConverterState state;
  QString text = codec->toUnicode(bytes.constData(), bytes.size(), &state);
  // Both counts matter: a bad byte in the middle shows up as invalid, but a sequence cut off at
  // the end, such as a lone 0xE2 as last byte, is only held in the state as remaining.
  if (state.invalidChars > 0 || state.remainingChars > 0) return std::nullopt;
  return text;
}

}  // namespace

void set_import_export_runner(ImportExportRunner r) { runner() = std::move(r); }

// An installed runner takes the place of exec entirely, and its return value goes to the caller
// unchanged.
int run_import_export_dialog(ImportExportDialog& dialog) {
  if (runner()) return runner()(dialog);
  return dialog.exec();
}

// Any mode other than "export" builds the import form, and a strategy passed along with it is then
// ignored.
ImportExportDialog::ImportExportDialog(const QString& mode, const std::optional<Json>& strategy, QWidget* parent)
    : ThemedDialog(parent, "IMPORT / EXPORT", "IE", QSize(600, 480)), mode_(mode) {
  setObjectName("importExportDialog");
  setMinimumSize(0, 0);
  setFixedSize(720, 540);
  const bool exporting = mode_ == "export";
  const QString tone = se::color(exporting ? "GREEN" : "CYAN");

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 16, 16, 16);
  auto* card = new QFrame(this);
  card->setObjectName("ieCard");
  // The call with three strings fills %1 to %3 in one pass; the number that follows goes to the
  // lowest marker left, %4. Reordering the calls would shift the values.
  card->setStyleSheet(QString("QFrame#ieCard { background: %1; border: 1px solid %2; border-top: 3px solid %3; "
                              "border-radius: %4px; }")
                          .arg(se::color("BG_PANEL"), se::color("BORDER_FOCUS"), tone)
                          .arg(se::space("RADIUS_LG", 8)));
  outer->addWidget(card);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(18, 14, 18, 16);
  col->setSpacing(12);

  auto* title_row = new QHBoxLayout();
  auto* title = new QLabel(exporting ? "↑  Export Strategy" : "↓  Import Strategy", card);
  title->setStyleSheet(QString("color: %1; font-size: %2pt; font-weight: bold; background: transparent; border: none;")
                           .arg(tone)
                           .arg(se::font_size("SIZE_XL", 14)));
  title_row->addWidget(title);
  title_row->addStretch();
  close_ = new QPushButton("✕", card);
  close_->setFixedSize(30, 30);
  close_->setCursor(Qt::PointingHandCursor);
  close_->setStyleSheet(QString("QPushButton { background: transparent; color: %1; border: none; "
                                "border-radius: 15px; font-weight: bold; padding: 0; min-height: 0; min-width: 0; }"
                                "QPushButton:hover { background: %2; color: %3; }")
                            .arg(se::color("TEXT_DIM"), se::color("RED"),
                                 se::tinted("RED", 0xff, "BG_PANEL", 0xff, "white").text.name()));
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
  title_row->addWidget(close_);
  col->addLayout(title_row);
  col->addWidget(se::make_separator(true, card));

  text_ = new LongLineTextEdit(card);
  QFont mono("Consolas");
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSize(se::font_size("SIZE_SM", 9));
  text_->setFont(mono);
  // The scrollbar style is appended after the last arg call, so its text is never searched for
  // markers.
  text_->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; border-radius: "
                               "%4px; padding: 6px; }"
                               "QPlainTextEdit:focus { border: 1px solid %5; }")
                           .arg(se::color("BG_INPUT"), se::color("TEXT_MAIN"), se::color("BORDER"))
                           .arg(se::space("RADIUS_MD", 4))
                           .arg(se::color("BORDER_FOCUS")) +
                       make_scrollbar_ss());
  // A check holds for the text it read: any edit asks for a new one.
  connect(text_, &QPlainTextEdit::textChanged, this, [this] { passed_.reset(); });
  if (exporting && strategy) {
    try {
      text_->set_text(to_qstring(format_strategy_document(*strategy)));
    } catch (const std::exception& e) {
      se::editor_log().error("[ImportExportDialog] Cannot format the strategy: {}", e.what());
      text_->setPlainText("Error formatting JSON");
    }
    text_->setReadOnly(true);
  } else {
    text_->setPlaceholderText("Paste strategy JSON here…");
  }
  col->addWidget(text_, 1);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  const QString blue = se::color("BLUE");
  const QString blue_hover = se::color("BLUE_DARK", "BLUE");
  if (exporting) {
    copy_ = se::ghost_button("📋 Copy", se::color("TEXT_MAIN"), 120, card);
    save_ = se::styled_button("💾 Save to File", se::color("GREEN"), se::color("GREEN_BRIGHT", "GREEN"), {}, 140, 0,
                              true, card);
    ok_ = se::styled_button("OK", blue, blue_hover, {}, 80, 0, true, card);
    buttons->addWidget(copy_);
    buttons->addWidget(save_);
    buttons->addStretch();
    buttons->addWidget(ok_);
    connect(copy_, &QPushButton::clicked, this, &ImportExportDialog::_on_copy);
    connect(save_, &QPushButton::clicked, this, &ImportExportDialog::_on_save);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  } else {
    load_ = se::ghost_button("📂 Load from File", se::color("TEXT_MAIN"), 140, card);
    validate_ = se::ghost_button("✓ Validate", se::color("GREEN"), 100, card);
    import_ = se::styled_button("↓ Import", blue, blue_hover, {}, 100, 0, true, card);
    // Import opens only after a passing check that is announced. A later edit clears passed_ but
    // leaves the button enabled, which is why _on_import must be able to check for itself.
    import_->setEnabled(false);
    cancel_ = se::ghost_button("Cancel", se::color("TEXT_DIM"), 80, card);
    buttons->addWidget(load_);
    buttons->addWidget(validate_);
    buttons->addStretch();
    buttons->addWidget(import_);
    buttons->addWidget(cancel_);
    connect(load_, &QPushButton::clicked, this, &ImportExportDialog::_on_load);
    connect(validate_, &QPushButton::clicked, this, [this] { _on_validate(); });
    connect(import_, &QPushButton::clicked, this, &ImportExportDialog::_on_import);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  }
  col->addLayout(buttons);
  apply_theme();
}

void ImportExportDialog::_on_copy() {
  QGuiApplication::clipboard()->setText(text_->text());
  information(this, "Copied", "JSON copied to clipboard!");
}

void ImportExportDialog::_on_save() {
  const QString path = save_file_choice(this, "Save Strategy", JSON_FILTER);
  if (path.isEmpty()) return;
  // Written beside the target and renamed over it: a failed write leaves an
  // existing file whole.
  QSaveFile file(path);
  const QByteArray bytes = text_->text().toUtf8();
  // The steps stop at the first failure, and a short write counts as one. Only commit puts the new
  // file in place of the old.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    // Taken before cancelWriting, which sets an error text of its own on a file that is still
    // open.
    const QString reason = file.errorString();
    se::editor_log().error("[ImportExportDialog._on_save] {}: {}", to_std(path), to_std(reason));
    file.cancelWriting();
    critical(this, "Error", reason.isEmpty() ? QString("Could not write ") + path : reason);
    return;
  }
  information(this, "Saved", "Strategy saved to " + path);
}

namespace {

// What reading a chosen file gave: a refusal (box title and text) or the text and its check.
struct LoadedFile {
  // Empty means the read succeeded, and only then are text and check filled. _on_load also
  // branches on the wording: "Invalid" disables Import and warns, anything else is shown as a
  // critical error.
  QString refusal_title;
  QString refusal;
  QString text;
  DocumentCheck check;
};

// Any thread: the file's size, bytes and text, and the whole check of them.
LoadedFile read_strategy_file(const QString& path) {
  LoadedFile out;
  // Too large to be a strategy: refused on its size, never read.
  const QFileInfo info(path);
  // A missing file passes this test and is refused by the open below, which supplies the system's
  // reason.
  if (info.exists() && info.size() > static_cast<qint64>(MAX_DOCUMENT_BYTES)) {
    out.refusal_title = "Invalid";
    out.refusal =
        QString("The strategy document is too large (%1 bytes; at most %2).").arg(info.size()).arg(MAX_DOCUMENT_BYTES);
    return out;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    out.refusal_title = "Error";
    out.refusal = file.errorString();
    return out;
  }
  // The file may have grown since its size was taken, so the read is bounded as well. The extra
  // byte keeps an oversized file from looking like one that exactly meets the limit: with a limit
  // of 100, it yields 101 bytes.
  const QByteArray bytes = file.read(static_cast<qint64>(MAX_DOCUMENT_BYTES) + 1);
  if (file.error() != QFileDevice::NoError) {
    out.refusal_title = "Error";
    out.refusal = file.errorString();
    return out;
  }
  const auto text = decode_utf8(bytes);
  if (!text) {
    out.refusal_title = "Error";
    out.refusal = "The file is not UTF-8 text: " + path;
    return out;
  }
  out.text = *text;
  out.check = check_strategy_document(to_std(out.text));
  return out;
}

}  // namespace

void ImportExportDialog::_on_load() {
  const QString path = open_file_choice(this, "Load Strategy", JSON_FILTER);
  if (path.isEmpty()) return;
  // Read and checked on a worker: the window stays alive on a slow disk.
  const bool started = loader_.start_with_answer([this, path](const PopupWorker::Post&) -> std::function<void()> {
    // Shared because a std::function must be copyable: the answer can be copied without
    // duplicating the text and document, and the result outlives this worker call.
    auto loaded = std::make_shared<LoadedFile>(read_strategy_file(path));
    return [this, loaded] {
      // Comes before any message box or early return, so a refused file also ends the loading
      // state.
      load_->setEnabled(true);
      if (!loaded->refusal_title.isEmpty()) {
        if (loaded->refusal_title == "Invalid") {
          import_->setEnabled(false);
          warning(this, loaded->refusal_title, loaded->refusal);
        } else {
          critical(this, loaded->refusal_title, loaded->refusal);
        }
        return;
      }
      // The text must go in before the check is recorded. Changing it clears passed_, so the
      // reverse order would discard the result and make Import check the whole document again.
      text_->set_text(loaded->text);
      checked_document(true, std::move(loaded->check));
    };
  });
  // Disabled only if the worker took the job, since the answer is what enables the button again.
  if (started) load_->setEnabled(false);
}

// The Load button's enabled state doubles as the busy flag. The export form has no such button and
// reports false.
bool ImportExportDialog::loading() const { return load_ && !load_->isEnabled(); }

// Uses the finished check when one is handed in, as after a file load; otherwise checks the box's
// current text on the calling thread. On failure it disables Import, shows the reason and returns
// nothing.
std::optional<Json> ImportExportDialog::checked_document(bool announce_valid, std::optional<DocumentCheck> done) {
  DocumentCheck check = done ? std::move(*done) : check_strategy_document(to_std(text_->text()));
  if (check.problem == DocumentProblem::InvalidJson) {
    import_->setEnabled(false);
    warning(this, "Invalid JSON", to_qstring(check.message));
    return std::nullopt;
  }
  if (check.problem == DocumentProblem::Invalid) {
    import_->setEnabled(false);
    warning(this, "Invalid", to_qstring(check.message));
    return std::nullopt;
  }
  // Copied, not moved, because the return below gives the document itself away.
  passed_ = check.document;
  // _on_import passes false: it closes the dialog straight after a pass, so a success message
  // would only get in the way.
  if (announce_valid) {
    import_->setEnabled(true);
    import_->setText("✓ Valid — Import");
    information(this, "Valid", "JSON is valid and ready to import!");
  }
  return std::move(check.document);
}

bool ImportExportDialog::_on_validate() {
  if (!import_) return false;
  return checked_document(true).has_value();
}

void ImportExportDialog::_on_import() {
  if (!import_) return;
  // The text as the last passing check read it needs no second check (a big
  // document takes a while); an edited one is checked whole again.
  std::optional<Json> document;
  // Takes the held document and leaves passed_ empty. Validate followed by Import finds it filled
  // and skips the check; an edit in between has cleared it, so the text is checked anew.
  document.swap(passed_);
  if (!document) document = checked_document(false);
  // A failed check has already told the user why, and the dialog stays open for corrections.
  if (!document) return;
  // Stored before accept, so the result is in place by the time the dialog reports success.
  imported_ = std::move(*document);
  accept();
}

}  // namespace kestrelvane
