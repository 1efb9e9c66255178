#pragma once
// The local "updates" folder and the update file names.
//
// An update file is named date, blank, sequence, blank, description and
// extension ("20240101 001 Fix things.EXE"); its release notes have the same
// name with ".rtf". Downloads land in ProgramFolder + "updates".

#include <QString>

// ProgramFolder + "updates" + separator + Name: the one place that builds the
// local path of a download, so the history rows and the pending-update
// query always agree byte for byte.
QString LocalUpdatePath(const QString& Name);
QString UpdatesFolder(); // with a trailing separator

// Makes the updates folder (and missing parents) and its note file
// "This Folder Is Safe To Delete.txt" when missing; false when the folder
// cannot be made. A note that cannot be written is passed over.
bool EnsureUpdatesFolder();

// The first blank of Name is at position 9 or later (counting from 1).
bool HasUpdateFilePrefix(const QString& Name);
// The date text (before the first blank) and the sequence text (between the
// first and the second blank) of an update file name.
QString UpdateFileDate(const QString& Name);
QString UpdateFileSequence(const QString& Name);
// The extension, from the last "." of the name on ("" when none).
QString FileExtension(const QString& Name);
