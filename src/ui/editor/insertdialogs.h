#pragma once

#include <QDialog>
#include <QStringList>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLineEdit;
class QRadioButton;
class QSpinBox;
class TUserInterface;

// What the image dialog asks for.
struct TImageRequest
{
    enum Placement { AtCaret, Left, Right, Background };
    QString file;              // a local image file, or empty
    QString url;               // the address of an image when no file is given
    Placement placement = AtCaret;
    int element = 0;           // Background: levels above the caret's block element
    bool embed = false;        // the file's bytes go into the document
    int width = 0;             // 0: the image's own
    int height = 0;
};

// "Insertar imagen": a file or an address, where it goes (at the caret, floated
// left or right, or as the background of the caret's block or one of its
// ancestors), embedding and size. OK stays disabled until a file or an address
// is given.
class TImageDialog : public QDialog
{
    Q_OBJECT
public:
    // blocks: tag names of the caret's block element and its ancestors, innermost first.
    TImageDialog(TUserInterface &ui, const QStringList &blocks, QWidget *parent = nullptr);
    TImageRequest request() const;

private:
    void updateState();

    QLineEdit *m_file = nullptr;
    QLineEdit *m_url = nullptr;
    QRadioButton *m_atCaret = nullptr;
    QRadioButton *m_left = nullptr;
    QRadioButton *m_right = nullptr;
    QRadioButton *m_background = nullptr;
    QComboBox *m_element = nullptr;
    QCheckBox *m_embed = nullptr;
    QSpinBox *m_width = nullptr;
    QSpinBox *m_height = nullptr;
    QDialogButtonBox *m_buttons = nullptr;
};

// "Insertar tabla": columns, rows and border width of the table to insert.
class TTableDialog : public QDialog
{
    Q_OBJECT
public:
    explicit TTableDialog(QWidget *parent = nullptr);
    int columns() const;
    int rows() const;
    int border() const;

private:
    QSpinBox *m_columns = nullptr;
    QSpinBox *m_rows = nullptr;
    QSpinBox *m_border = nullptr;
};

// "Insertar enlace": the address the selection links to. OK stays disabled
// while the address is empty.
class TLinkDialog : public QDialog
{
    Q_OBJECT
public:
    explicit TLinkDialog(const QString &address = {}, QWidget *parent = nullptr);
    QString address() const;

private:
    QLineEdit *m_address = nullptr;
};
