// Start-up and shut-down steps that ZEVA_Initialize and ZEVA_Finalize run
// in other units. Each unit implements its own; a unit that has nothing to
// set up yet keeps an empty body. Shutdown gives back what start-up and
// later calls built, so that a host that unloads the library after
// ZEVA_Finalize loses no memory: what stays is the objects' empty shells,
// which exit never destroys.
#pragma once

// Detection: registers the built-in layers; on shutdown drops file models,
// the regrouped weights and the storage kept for passes.
int InitializeFaceDetectionCNN();
int FinalizeFaceDetectionCNN();

// Image table: empties it on start-up; frees every image on shutdown.
void ImageTable_Reset();
void ImageTable_FreeAll();

// Resource table.
void FillResourceTable();

// Contexts: releases every context (user field, models, record).
void ReleaseAllContexts();

// Recognition network: rebuilds its map of layers by name; on shutdown
// drops it and the transformed weights its passes cached.
void BuildRecognitionLayerMap();
void ReleaseRecognitionModel();

// The facial-feature cascade (built at its first use or by the detector's
// start-up work): given back on shutdown.
void ReleaseFeatureModel();

// Attribute detection, and the library-wide liveness model (built at its
// first use); both are dropped on shutdown.
int InitializeAttributeDetection();
void FinalizeAttributeDetection();

// Cameras: the transfer library's global state; every camera still open is
// closed on shutdown, before the camera table goes.
void InitializeCameraTransfers();
void CloseAllCameras();

// Tables the C++ families build at their first use, whether the library is
// initialised or not (FFT twiddles, HMAX filters, power tables): given back
// on shutdown.
void ReleasePrimitiveTables();
void ReleaseClassicalTables();
