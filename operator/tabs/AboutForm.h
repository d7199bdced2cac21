#pragma once
// The "О программе" tab of Quillane's main window: one read-only page with the product name,
// the version (the service's once it is known, Quillane's own before), the maker's rights
// notice, the licence notices of the FFmpeg and Qt libraries the system runs on, and an
// optional extra paragraph the window supplies (none by default).
//
// Threading: the GUI thread only.
#include <QString>
#include <QWidget>
#include <string>

class QTextEdit;

class AboutForm : public QWidget {
    Q_OBJECT
public:
    explicit AboutForm(QWidget* parent = nullptr);

    // Kept for the next rendering (UTF-8, shown as plain text).
    void SetExtraText(const std::string& text) { m_extraText = text; }
    // Renders the page; an empty version shows this program's own compiled-in version.
    void ShowVersion(const std::string& version);

    // The page's HTML for a version, extra text, year and Qt version; every text is escaped, as
    // the version comes from the service.
    static QString BuildHtml(const std::string& version, const std::string& extraText, int year,
                             const QString& qtVersion);
    QTextEdit* TextEdit() const { return m_textEdit; }

protected:
    // The view's viewport: each change of its size centres the text again.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Keeps the text in the middle of the viewport by the height of the room left above it.
    void CentreVertically();

    QTextEdit* m_textEdit;
    std::string m_extraText;
};
