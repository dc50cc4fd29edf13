// The liveness models as the frame uses them: contexts create and destroy
// one each, and the parameter setters reload them and switch their
// computation delegate. Attribute detection implements this interface; the
// model type itself stays opaque here.
//
// Every operation on a null model reports ZEVA_E_MODEL.
#pragma once

#include <cstddef>

#include "frame/model_words.h"

class PassiveLivenessModel;

namespace zeva {

// A new model over a plain copy of the built-in liveness model, input side
// 224, delegate "cpu". A build failure becomes the model's status; the
// result may be null when no model can be made.
PassiveLivenessModel* CreateContextLivenessModel();
// Destroys a model made by CreateContextLivenessModel (null is allowed).
void DestroyLivenessModel(PassiveLivenessModel* model);
// The library-wide model (context 0), built at the first call after
// start-up; null when it cannot be made.
PassiveLivenessModel* LibraryLivenessModel();
// A plain-form copy of the built-in model: as many words as its embedded
// bytes fill, the unset bytes of a last partial word zero.
buffer<unsigned long long> BuiltinLivenessWords();
// Hands `words` (plain form) to the model, which takes them over and
// rebuilds its interpreter; `words` comes back with the previous words.
// Returns the model's status afterwards (ZEVA_E_BAD_ARGUMENT for an empty
// buffer, ZEVA_E_MODEL when the model cannot be built or is null).
int ReloadLivenessModel(PassiveLivenessModel* model, buffer<unsigned long long>& words);
// Switches the model's computation delegate (1 "none", 2 "cpu", 3 "gpu",
// 4 "nnapi"); returns the model's status afterwards.
int SetLivenessDelegate(PassiveLivenessModel* model, int delegate);
// The library-wide model (context 0) made now from the built-in model with
// delegate "cpu" when there is none, and its status; dropped and destroyed
// at shut-down (the next LibraryLivenessModel builds a fresh one).
int BuildDefaultLivenessModel();
void DropDefaultLivenessModel();

}  // namespace zeva

// Delegate value of a computation-delegate name: "none" 1, "cpu" 2, "gpu" 3,
// "nnapi" 4; 0 for any other text.
int LivenessDelegateFromName(const char* name);

// Loads the liveness model of `path` ("default": the built-in one; else a
// file in scrambled form) into `model` and returns the model's status. The
// model keeps its previous words when the file cannot be read.
int LoadModelFromFile(const char* path, PassiveLivenessModel* model);
