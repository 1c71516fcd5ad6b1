// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/name_dlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/dialog_units.h"
#include "ui/utf8_text.h"

namespace lexivert {

// Builds a fixed-size dialog around one line edit, its text selected so that typing replaces the
// proposed name, and stores the edited text only when the dialog is accepted.
CNameDlg::CNameDlg(const QString& name, QWidget* parent) : QDialog(parent, kDialogFlags) {
    const DialogUnits du = SetUpDialog(*this, QTr("输入转出词典的显示名称"), 183, 56);

    m_pEdit = new QLineEdit(name, this);
    m_pEdit->setGeometry(du.Rect(54, 8, 122, 14));
    const auto [ok, cancel] = AddOkCancel(*this, du.Rect(31, 35, 50, 14), du.Rect(105, 35, 50, 14));
    auto* label = new QLabel(QTr("词典名称:"), this);
    label->setGeometry(du.Rect(10, 11, 36, 8));

    QWidget::setTabOrder(m_pEdit, ok);
    QWidget::setTabOrder(ok, cancel);
    m_pEdit->selectAll();
    m_pEdit->setFocus();
}

void CNameDlg::accept() {
    // Copied before the base call closes the dialog, and taken as typed: neither trimmed nor
    // checked for being empty.
    m_strName = m_pEdit->text();
    QDialog::accept();
}

}  // namespace lexivert
