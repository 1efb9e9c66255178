#pragma once
// The program's style: the platform's own, except that the menu bar's
// extension arrows are drawn rather than read from the style's image files.
// A menu bar asks for them when it is made, and reading the first image
// makes Qt load every image-format plugin it has (GIF, ICO, JPEG with its
// library, ...), which start-up does not otherwise need. Icons asked for
// later (when an action is first shown) come from the files as before.

class QApplication;

// Sets the style on App; before the main window is made.
void InstallApplicationStyle(QApplication& App);
