// The dialog through which a strategy leaves or enters the system as one JSON
// document: export shows the stored record (copy, save to a file); import takes
// a pasted or loaded document, checks it whole and hands it to the window.
//
// GUI thread only; a loaded file is read and checked on a worker.
#pragma once

#include <functional>
#include <optional>

#include <QString>

#include "Utils/value.h"
#include "gui/dialog_base.h"
#include "gui/long_line_text_edit.h"
#include "gui/popups/popup_kit.h"
#include "strategy/strategy_document.h"

class QPushButton;

namespace kestrelvane {

class ImportExportDialog : public ThemedDialog {
  Q_OBJECT

 public:
  // `mode` is "import" or "export"; the record is the one to export.
  explicit ImportExportDialog(const QString& mode, const std::optional<Json>& strategy = std::nullopt,
                              QWidget* parent = nullptr);

  // The document that Import accepted; an empty map before that.
  const Json& get_imported_data() const { return imported_; }
  const QString& mode() const { return mode_; }

  void _on_copy();
  void _on_save();
  void _on_load();
  // True when the text passed the whole check.
  bool _on_validate();
  void _on_import();
  // A Load's file is still being read and checked.
  bool loading() const;

  LongLineTextEdit* text_edit() const { return text_; }
  QPushButton* close_button() const { return close_; }
  QPushButton* copy_button() const { return copy_; }
  QPushButton* save_button() const { return save_; }
  QPushButton* ok_button() const { return ok_; }
  QPushButton* load_button() const { return load_; }
  QPushButton* validate_button() const { return validate_; }
  QPushButton* import_button() const { return import_; }
  QPushButton* cancel_button() const { return cancel_; }

 private:
  // The check of the text (or the one `done` on it already), its box on a
  // refusal; the document when it passes.
  std::optional<Json> checked_document(bool announce_valid, std::optional<DocumentCheck> done = std::nullopt);

  QString mode_;
  Json imported_ = Json::object();
  std::optional<Json> passed_;  // the document of the last passing check, while the text is unchanged
  LongLineTextEdit* text_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* load_ = nullptr;
  QPushButton* validate_ = nullptr;
  QPushButton* import_ = nullptr;
  QPushButton* cancel_ = nullptr;
  PopupWorker loader_;  // last: its answers go before the widgets they touch
};

// How the editor window runs the dialog: exec() unless replaced. Tests and the
// screenshot program drive the dialog through a runner of their own; a null
// runner restores exec().
using ImportExportRunner = std::function<int(ImportExportDialog&)>;
void set_import_export_runner(ImportExportRunner runner);
int run_import_export_dialog(ImportExportDialog& dialog);

}  // namespace kestrelvane
