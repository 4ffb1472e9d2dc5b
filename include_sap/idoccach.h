#pragma once
// Metadata cache files "<type>_<extension>_<release>.ido" in the working directory, in the
// formats "45B00" (fixed-width, one line) and "45B01" (one value per line). Both end with
// the marker "IDOEND"; a file without it is incomplete and never read as a success.
// Writers write a temporary file and rename it into place; readers leave the tree empty
// when they fail.

#include <string>

#include "idoctree.h"

// The part of a file name taken from an IDoc type, extension or release that SAP sent:
// letters, digits and '_' stay, SAP's namespace '/' becomes '#'; anything else throws
// IDOC_ERROR_INFO.
std::string FileNamePart(const std::string& value);
// "<type>_<extension>_<release>.ido"; the type and the release must not be empty.
std::string MetaCacheFileName(const std::string& strIDocType, const std::string& strExtension,
                              const std::string& strRelease);

// True when written; failures go to the IDoc trace only. A value too wide for its column
// in "45B00" is refused, so the file is not written at all.
bool WriteMetaFile45B00(const CIDocMetaDataTree& tree, const std::string& strIDocType,
                        const std::string& strExtension, const std::string& strRelease);
bool WriteMetaFile45B01(const CIDocMetaDataTree& tree, const std::string& strIDocType,
                        const std::string& strExtension, const std::string& strRelease);

// Append the file's definitions to the tree's list and build the hierarchy. False (tree
// emptied) on a missing, incomplete or foreign file, one with anything after its end marker,
// or one whose definitions the segment classes cannot take (fields outside the segment data,
// names and types that are no pair, levels outside 1 to 99); the caller then fetches the
// metadata anew. They never throw for the file's content.
bool ReadMetaFile45B00(CIDocMetaDataTree& tree, const std::string& strIDocType, const std::string& strExtension,
                       const std::string& strRelease);
bool ReadMetaFile45B01(CIDocMetaDataTree& tree, const std::string& strIDocType, const std::string& strExtension,
                       const std::string& strRelease);
