// Start-up and shut-down steps that ZEVA_Initialize and ZEVA_Finalize run
// in other units. Each unit implements its own; a unit that has nothing to
// set up yet keeps an empty body.
#pragma once

// Detection: registers the built-in layers; drops file models on shutdown.
int InitializeFaceDetectionCNN();
int FinalizeFaceDetectionCNN();

// Image table: empties it on start-up; frees every image on shutdown.
void ImageTable_Reset();
void ImageTable_FreeAll();

// Resource table.
void FillResourceTable();

// Contexts: releases every context (user field, models, record).
void ReleaseAllContexts();

// Recognition network: rebuilds its map of layers by name.
void BuildRecognitionLayerMap();

// Attribute detection, and the library-wide liveness model (built at its
// first use, destroyed at shut-down).
int InitializeAttributeDetection();
void DestroyDefaultLivenessModel();

// Cameras: the transfer library's global state; every camera still open is
// closed on shutdown, before the camera table goes.
void InitializeCameraTransfers();
void CloseAllCameras();
