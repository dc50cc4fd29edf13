"""Where the model tools find the repository, its build folder, ../shared
and the data sets of ../shared/datasets/SOURCES.md as extract.py writes
them (one folder a set: celeba10k, fgnet, yaleb, aaf, nuaa)."""
import os

COMMON = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(COMMON, "..", "..", ".."))
BUILD = os.path.join(REPO, "build")
SHARED = os.environ.get("ZEVA_SHARED_DIR", os.path.join(REPO, "..", "shared"))
DATASETS = os.path.join(SHARED, "datasets")
EXTRACTED = os.environ.get("ZEVA_EXTRACTED_SETS", os.path.join(REPO, "..", "data-ext"))
