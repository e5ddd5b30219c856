/*
 * Decodes the stored start-up picture, requires it to be 640x480, and shows it in an X window for
 * the requested seconds. Every exception from decoding or display is caught and printed as one
 * line, so logo_show never throws.
 */
#include "console/logo.h"

#include <exception>
#include <string>

#include "common/errors.h"
#include "common/output.h"
#include "console/logo_picture.h"
#include "console/logo_tga.h"
#include "console/logo_x11.h"

namespace {

constexpr int kPictureWidth = 640;
constexpr int kPictureHeight = 480;

}  // namespace

TtgaImage logo_picture() {
  TtgaImage pic = tga_read(logo_pictureTga, logo_pictureTgaSize);
  if (pic.width != kPictureWidth || pic.height != kPictureHeight)
    throw ZError("console", "ETgaError", "the start-up picture is not 640x480");
  return pic;
}

void logo_show(int seconds) {
  if (seconds <= 0) return;
  try {
    // Seconds are widened to 64 bits before the multiplication, so a large count cannot overflow
    // int.
    logo_showOnDisplay(logo_picture(), kLogoTitle, int64_t{seconds} * 1000);
  } catch (const std::exception& e) {
    out_line("Exception: " + err_className(e) + " >>> " + e.what());
  } catch (...) {
    out_line("Exception: unknown >>> the start-up picture failed");
  }
}
