#pragma once

// The paths and query arguments of the file server's routes that workstations
// use, as the workstation asks and the server answers.
namespace protocol {

// GET /folderlist?folder=F&mask=M&recursive: the listing.
inline constexpr char FolderListPath[] = "/folderlist";
// GET /download?file=NAME: one file.
inline constexpr char DownloadPath[] = "/download";
// GET /piece/NAME: one piece of the central copy (protocol/pieces.h).
inline constexpr char PiecePath[] = "/piece/";
// POST /report: a run's report to the fleet.
inline constexpr char ReportPath[] = "/report";

inline constexpr char FolderArgument[] = "folder";
inline constexpr char MaskArgument[] = "mask";
inline constexpr char RecursiveArgument[] = "recursive";
inline constexpr char FileArgument[] = "file";

} // namespace protocol
