// teeth_row: one jaw of the tooth chart, a row of tooth boxes painted from the editor state's
// selected teeth and their work types.
#pragma once

#include <QPixmap>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

namespace mainwindow {

class TeethRow : public QWidget {
    Q_OBJECT
  public:
    using json = nlohmann::ordered_json;
    // `picture_of` gives the picture file of a tooth (empty when none) for the numbering system.
    TeethRow(json& state, std::vector<QString> numbers, QString system,
             std::function<QString(const QString& tooth, const QString& system)> picture_of,
             QWidget* parent = nullptr);

    void build_teeth(const std::vector<QString>& numbers, const QString& system);
    void update_visuals();
    // A click on a tooth box: gives the tooth the active work type, or takes it away. With Shift
    // held, every tooth from the last clicked one of this row to this one gets the active type.
    void toggle_tooth(const QString& tooth);

    std::map<QString, QToolButton*> tooth_controls;
    std::vector<QString> tooth_numbers;

  private:
    bool shift_held() const;
    json& state_;
    std::map<QString, QPixmap> pictures_;
    std::function<QString(const QString&, const QString&)> picture_of_;
};

}  // namespace mainwindow
