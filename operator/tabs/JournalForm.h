#pragma once
// The "Сообщения" tab: the service's event journal for the followed player instance, one
// rich-text line per record, the newest 100 kept. Subscribed to the journal push only while
// shown.
//
// Threading: the GUI thread only.
// Failure policy: a record without a colon is shown as it stands, a time that does not break
// down gives no date, an unknown event is shown raw; texts from the service are escaped.
#include <QWidget>
#include <string>

#include "json/JSONArray.h"

class CControlClient;
class QTextEdit;

class JournalForm : public QWidget {
    Q_OBJECT
public:
    // Lines the view keeps.
    static constexpr int kMaxLines = 100;

    explicit JournalForm(QWidget* parent = nullptr);

    // The client requests go through; null (the default) sends nothing. Not owned. The form
    // shows that client's journal records and clears itself when its connection ends.
    void SetClient(CControlClient* client);
    // ADD_JOURNAL_RECORDS: appends one line per element of `records`.
    void AddRecords(const JSONArray& records);
    // The connection was lost.
    void Clear();

    // One record text ("<unix seconds>:<event>:<detail>") as one line of rich text.
    static QString FormatRecord(const std::string& record);
    QTextEdit* TextEdit() const { return m_textEdit; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void TrimToLimit();

    QTextEdit* m_textEdit = nullptr;
    CControlClient* m_client = nullptr;
};
