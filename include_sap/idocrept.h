#pragma once
// Reader of an RSEIDOC5 report: the printed documentation of one IDoc type that an
// administrator saved as "<type>_<release>.mtd" in the working directory, for SAP systems
// that cannot be asked for metadata. Keyword-driven: values come from fixed columns counted
// from a keyword or from the start of the line; everything else is ignored. Lines may be of
// any length and end in LF or CR LF.

#include <string>

#include "idoctree.h"

std::string MetaReportFileName(const std::string& strIDocType, const std::string& strRelease);

// Appends the report's segment definitions with their fields to the tree's list (no
// numbering, no hierarchy). Throws IDOC_ERROR_INFO when the file cannot be opened or read,
// holds no segment definition, or places a field outside the segment data; nothing is kept
// from a report that fails.
void ReadReport(CIDocMetaDataTree& tree, const std::string& strIDocType, const std::string& strRelease);
