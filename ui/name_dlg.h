// SPDX-License-Identifier: GPL-3.0-or-later
// The dialog that asks for the display name of a StarDict dictionary.
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;

namespace lexivert {

class CNameDlg : public QDialog {
    Q_OBJECT

  public:
    // The edit box starts with `name` (the name proposed for the input).
    explicit CNameDlg(const QString& name = {}, QWidget* parent = nullptr);

    // The name typed before OK was pressed; empty until then.
    QString Name() const { return m_strName; }
    QLineEdit* NameEdit() const { return m_pEdit; }

    void accept() override;

  private:
    QString m_strName;
    QLineEdit* m_pEdit;
};

}  // namespace lexivert
