// Tolvane Letterbell: program entry.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tolvane Letterbell");
  QMainWindow window;
  window.setWindowTitle("Tolvane Letterbell");
  window.resize(900, 600);
  window.show();
  return app.exec();
}
