#pragma once
// Forcing a file's written data to the disk, for files that must survive a crash of the process
// or of the machine (journals, spool files). Qt's flush only hands the data to the kernel.

class QFileDevice;

// Flushes Qt's buffer and then waits until the kernel has the file's data on the disk. False
// when the file is not open or the disk refused (the reason is in errno).
bool syncFileDataToDisk(QFileDevice& file);
