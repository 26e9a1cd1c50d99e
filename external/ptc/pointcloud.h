// Point cloud files (.ptc): the writer and reader calls of the renderer's
// point-cloud interface, implemented by this project.
//
// Writing streams points through a buffer into a temporary file beside the
// requested one ("<name>.tmp" and 12 hexadecimal digits); PtcFinishPointCloudFile
// patches the header (point count and bounding box), syncs the file to the
// disk, renames it to the requested name and syncs the directory. A run that
// fails or stops before finishing never leaves a file under that name, and a
// crash or power loss leaves either the earlier file or the whole new one.
// When a call fails because the file system refused a write, errno tells why.
#pragma once

/// Handle of an open point cloud (for writing or for reading).
typedef void* PtcPointCloud;

/// Creates a point cloud file for writing. vartypes are "float", "color",
/// "point", "vector", "normal" or "matrix". world2eye, world2ndc (16 floats,
/// row by row) and format (width, height, depth) may be null.
/// Returns null when the file cannot be created (missing or unwritable
/// directory, unknown variable type).
PtcPointCloud PtcCreatePointCloudFile(const char* filename, int nvars, const char** vartypes, const char** varnames,
                                      float* world2eye, float* world2ndc, float* format);

/// Appends one point. data holds the user variables in declaration order and
/// may be null only when there are none. Returns 1 on success, 0 when the
/// point was not written (write failure, null point or normal, missing data,
/// or a handle not open for writing). After a 0 the file is marked failed:
/// later points are refused and PtcFinishPointCloudFile returns 0.
int PtcWriteDataPoint(PtcPointCloud pointcloud, float* point, float* normal, float radius, float* data);

/// Completes the file: flushes, fills in the header, syncs, renames the
/// temporary file to the requested name, syncs the directory and releases the
/// handle. Returns 1 on success; 0 when any write or sync failed, in which
/// case the temporary file is removed and nothing is left under the requested
/// name.
int PtcFinishPointCloudFile(PtcPointCloud pointcloud);

/// Opens a point cloud for reading (versions 0, 1 and 2). nvars, vartypes and
/// varnames receive the user variables; the strings stay valid until
/// PtcClosePointCloudFile. Returns null when the file is missing or not a
/// valid point cloud, including one whose header claims more points than the
/// file holds.
PtcPointCloud PtcOpenPointCloudFile(const char* filename, int* nvars, const char*** vartypes, const char*** varnames);

/// Queries a value of an open point cloud: "npoints" (int), "bbox" (6
/// floats), "datasize" (int), "world2eye", "world2ndc" (16 floats), "format"
/// (3 floats). Works on handles open for reading or writing (the latter
/// report the points written so far). Returns 1 when answered, 0 for an
/// unknown request, or for "npoints" when the count does not fit an int.
int PtcGetPointCloudInfo(PtcPointCloud pointcloud, const char* request, void* result);

/// Reads the next point. Returns 1 on success, 0 at the end or on a read error.
int PtcReadDataPoint(PtcPointCloud pointcloud, float* point, float* normal, float* radius, float* data);

/// Closes a point cloud opened for reading. Given a handle open for writing,
/// abandons it: the temporary file is removed and nothing is written under
/// the requested name.
void PtcClosePointCloudFile(PtcPointCloud pointcloud);
