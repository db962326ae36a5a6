// Makes the binary files carried inside the program: the spam sound, the loading picture
// of the message viewer and the picture of the built-in update page. The outputs are
// kept in the repository; run this again only to change them:
//   g++ -std=c++20 -fPIC MakeResources.cpp -o /tmp/make-resources $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen /tmp/make-resources .
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

void Put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// A soft two-note chime: 22050 Hz, 16-bit mono, each note with a quick rise and a long fade.
std::string MakeChime() {
  const int rate = 22050;
  const double seconds = 0.55;
  const int count = static_cast<int>(rate * seconds);
  std::string samples;
  struct Note {
    double start, frequency;
  } notes[] = {{0.0, 880.0}, {0.14, 659.25}};
  for (int i = 0; i < count; ++i) {
    double t = static_cast<double>(i) / rate;
    double value = 0;
    for (const auto& n : notes) {
      double u = t - n.start;
      if (u < 0) continue;
      double envelope = std::min(1.0, u / 0.005) * std::exp(-u * 7.0);
      value += envelope * (std::sin(2 * M_PI * n.frequency * u) + 0.25 * std::sin(4 * M_PI * n.frequency * u));
    }
    int s = static_cast<int>(std::lround(value * 0.3 * 32767));
    s = std::max(-32768, std::min(32767, s));
    Put16(samples, static_cast<unsigned>(s) & 0xFFFF);
  }
  std::string wav = "RIFF";
  Put32(wav, static_cast<std::uint32_t>(36 + samples.size()));
  wav += "WAVEfmt ";
  Put32(wav, 16);
  Put16(wav, 1);  // PCM
  Put16(wav, 1);  // mono
  Put32(wav, rate);
  Put32(wav, rate * 2);
  Put16(wav, 2);
  Put16(wav, 16);
  wav += "data";
  Put32(wav, static_cast<std::uint32_t>(samples.size()));
  return wav + samples;
}

// GIF image data: LZW with variable code width, packed into sub-blocks.
std::string LzwBlocks(const std::vector<std::uint8_t>& pixels, int minCodeSize) {
  const int clear = 1 << minCodeSize, end = clear + 1;
  std::string bytes;
  std::uint32_t bitBuffer = 0;
  int bitCount = 0, width = minCodeSize + 1, next = end + 1;
  auto putCode = [&](int code) {
    bitBuffer |= static_cast<std::uint32_t>(code) << bitCount;
    bitCount += width;
    while (bitCount >= 8) {
      bytes += static_cast<char>(bitBuffer & 0xFF);
      bitBuffer >>= 8;
      bitCount -= 8;
    }
  };
  std::map<std::pair<int, int>, int> table;
  putCode(clear);
  int prefix = pixels[0];
  for (size_t i = 1; i < pixels.size(); ++i) {
    int c = pixels[i];
    auto found = table.find({prefix, c});
    if (found != table.end()) {
      prefix = found->second;
      continue;
    }
    putCode(prefix);
    if (next < 4096) {
      table[{prefix, c}] = next++;
      if (next > (1 << width) && width < 12) ++width;
    } else {
      putCode(clear);
      table.clear();
      next = end + 1;
      width = minCodeSize + 1;
    }
    prefix = c;
  }
  putCode(prefix);
  putCode(end);
  if (bitCount > 0) bytes += static_cast<char>(bitBuffer & 0xFF);
  std::string out(1, static_cast<char>(minCodeSize));
  for (size_t i = 0; i < bytes.size(); i += 255) {
    std::string chunk = bytes.substr(i, 255);
    out += static_cast<char>(chunk.size());
    out += chunk;
  }
  return out + '\0';
}

// A 48x48 spinner of twelve dots in the program's blue, twelve frames, looping.
std::string MakeSpinner() {
  const int size = 48, frames = 12;
  const std::uint8_t palette[16][3] = {{255, 255, 255}, {227, 235, 246}, {205, 219, 238}, {183, 203, 230},
                                       {161, 187, 222}, {139, 171, 214}, {117, 155, 206}, {95, 139, 198},
                                       {73, 123, 190},  {51, 107, 182},  {40, 96, 170},   {30, 84, 156},
                                       {24, 72, 140},   {20, 62, 124},   {16, 52, 108},   {12, 42, 92}};
  std::string gif = "GIF89a";
  Put16(gif, size);
  Put16(gif, size);
  gif += static_cast<char>(0xF3);  // global palette of 16 entries
  gif += '\0';
  gif += '\0';
  for (const auto& c : palette) gif.append(reinterpret_cast<const char*>(c), 3);
  gif += "\x21\xFF\x0BNETSCAPE2.0\x03\x01";
  Put16(gif, 0);  // loop for ever
  gif += '\0';
  for (int f = 0; f < frames; ++f) {
    gif += "\x21\xF9\x04";
    gif += '\0';
    Put16(gif, 8);  // 80 ms
    gif += '\0';
    gif += '\0';
    gif += '\x2C';
    Put16(gif, 0);
    Put16(gif, 0);
    Put16(gif, size);
    Put16(gif, size);
    gif += '\0';
    std::vector<std::uint8_t> pixels(size * size, 0);
    for (int d = 0; d < 12; ++d) {
      double angle = 2 * M_PI * d / 12;
      double cx = size / 2.0 + 16 * std::sin(angle), cy = size / 2.0 - 16 * std::cos(angle);
      int age = (f - d + 12) % 12;  // 0: the leading dot
      std::uint8_t colour = static_cast<std::uint8_t>(15 - age);
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
          double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
          if (dx * dx + dy * dy <= 16.0) pixels[y * size + x] = std::max<std::uint8_t>(pixels[y * size + x], colour);
        }
    }
    gif += LzwBlocks(pixels, 4);
  }
  return gif + ';';
}

// The product picture of the update page: a bell over a letter on a soft gradient.
QImage MakePicture() {
  QImage image(320, 200, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, 200);
  sky.setColorAt(0, QColor(232, 240, 250));
  sky.setColorAt(1, QColor(170, 195, 228));
  p.fillRect(image.rect(), sky);
  // The letter.
  p.setPen(QPen(QColor(40, 70, 120), 3));
  p.setBrush(QColor(252, 252, 248));
  p.drawRect(70, 92, 180, 90);
  p.drawLine(70, 92, 160, 145);
  p.drawLine(250, 92, 160, 145);
  // The bell.
  QPainterPath bell;
  bell.moveTo(120, 96);
  bell.cubicTo(122, 40, 145, 22, 160, 22);
  bell.cubicTo(175, 22, 198, 40, 200, 96);
  bell.lineTo(210, 108);
  bell.lineTo(110, 108);
  bell.closeSubpath();
  QRadialGradient gold(150, 50, 70);
  gold.setColorAt(0, QColor(255, 226, 140));
  gold.setColorAt(1, QColor(200, 140, 30));
  p.setBrush(gold);
  p.setPen(QPen(QColor(120, 80, 10), 3));
  p.drawPath(bell);
  p.setBrush(QColor(120, 80, 10));
  p.drawEllipse(QPointF(160, 114), 8, 8);
  p.drawEllipse(QPointF(160, 18), 5, 5);
  p.end();
  return image;
}

void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

}  // namespace

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  std::string folder = argc > 1 ? argv[1] : ".";
  Write(folder + "/Quiet.WAV", MakeChime());
  Write(folder + "/KXMail.gif", MakeSpinner());
  return MakePicture().save(QString::fromStdString(folder + "/KXPostkeeper.jpg"), "JPG", 85) ? 0 : 1;
}
