// The workplaces screen of the signed-in user, with its power-action confirmations and the
// per-workplace settings sheet.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/desktop/app_model.hpp"
#include "app/desktop/tile_grid.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;

class QPushButton;

namespace orvex::app {

// Edits the settings of one workplace in a window-modal dialog. Cancelling or closing it leaves
// the store untouched.
class SettingsSheet : public QDialog {
  Q_OBJECT

 public:
  // Asks for a folder; none when cancelled.
  using FolderChooser = std::function<std::optional<QString>(QWidget* parent)>;

  // Copies the resource and loads its stored settings. An empty chooser means the system's folder
  // dialog.
  SettingsSheet(const Resource& resource, QWidget* parent = nullptr, FolderChooser chooser = {});

  // The settings as edited.
  const WorkplaceSettings& settings() const { return s_; }
  // Setting an index on one of these combo boxes from code does not change settings(), because the
  // sheet listens to activated; toggling a check box from code does.
  QComboBox* screenPicker() const { return screen_; }
  QComboBox* monitorsPicker() const { return monitors_; }
  QComboBox* resolutionPicker() const { return resolution_; }
  QComboBox* scalePicker() const { return scale_; }
  QCheckBox* volumesToggle() const { return volumes_; }
  QCheckBox* atStartToggle() const { return atStart_; }
  QCheckBox* onInsertToggle() const { return onInsert_; }
  QCheckBox* folderToggle() const { return folder_; }
  QLabel* folderText() const { return folderText_; }
  QCheckBox* clipboardToggle() const { return clipboard_; }
  QPushButton* chooseButton() const { return choose_; }
  QPushButton* defaultsButton() const { return defaults_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* saveButton() const { return save_; }

  // Needs a display() afterwards for the controls to show the new folder.
  void chooseFolder();

 private:
  void load();
  void display(const WorkplaceSettings& settings);

  Resource resource_;
  // Working copy of the stored settings; edits stay here until the save button is pressed.
  WorkplaceSettings s_;
  FolderChooser chooser_;
  // True while display() fills the controls, when their signals must not count as edits.
  bool updating_ = false;
  QComboBox* screen_;
  QComboBox* monitors_;
  QComboBox* resolution_;
  QComboBox* scale_;
  QCheckBox* volumes_;
  QCheckBox* atStart_;
  QCheckBox* onInsert_;
  QCheckBox* folder_;
  // Must point to the label class defined in the source file, since display() casts it down
  // without a check.
  QLabel* folderText_;
  QPushButton* choose_;
  QCheckBox* clipboard_;
  QPushButton* defaults_;
  QPushButton* cancel_;
  QPushButton* save_;
};

// Shows the tiles and owns the flow from a tile to a connection, a confirmed power action or the
// settings sheet.
class WorkplacesView : public QWidget {
  Q_OBJECT

 public:
  // A power action waiting for its confirmation.
  struct PendingAction {
    QUuid id = QUuid::createUuid();
    QString action;  // "restart", "reset" or "logoff"
    Resource resource;
    QString title() const;
  };

  // Keeps a reference to the model, which must outlive the view.
  explicit WorkplacesView(AppModel& model, QWidget* parent = nullptr);

  const QString& selected() const { return selected_; }
  const QStringList& order() const { return order_; }
  QList<Resource> tiles() const;
  TileGrid* grid() const { return grid_; }
  QPushButton* connectButton() const { return connect_; }
  QPushButton* refreshButton() const { return refresh_; }
  QPushButton* signOutButton() const { return signOut_; }
  QLabel* serverLabel() const { return serverLabel_; }
  // Null when no box exists; the box deletes itself on closing, so do not keep the pointer. The
  // same holds for settingsSheet().
  QMessageBox* confirmation() const { return confirmBox_; }
  SettingsSheet* settingsSheet() const { return sheet_; }
  // The context menu of a workplace tile (the caller owns it).
  QMenu* menu(const Resource& resource, QWidget* parent);

  void arrange();
  void connectSelected();
  void toggleFavorite(const Resource& resource);
  // Replaces an open confirmation; nullopt only closes it and drops the pending action.
  void setConfirm(std::optional<PendingAction> pending);
  void setSettingsFor(std::optional<Resource> resource);

  // The folder chooser the settings sheet uses (tests).
  SettingsSheet::FolderChooser folderChooser;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  void select(const QString& id);
  bool favorite(const QString& id) const;

  AppModel& model_;
  Store& store_;
  // After arrange(), either empty or one of the ids in order_.
  QString selected_;
  // Ids in display order; tiles() resolves them against the model.
  QStringList order_;
  std::optional<QString> dragging_;
  std::optional<Resource> settingsFor_;
  std::optional<PendingAction> confirm_;
  TileGrid* grid_;
  QLabel* serverLabel_;
  QPushButton* refresh_;
  QPushButton* signOut_;
  QPushButton* connect_;
  // QPointer turns null when the self-deleting dialog goes, which the checks before reopening rely
  // on.
  QPointer<QMessageBox> confirmBox_;
  QPointer<SettingsSheet> sheet_;
};

}  // namespace orvex::app
