#!/usr/bin/python3
# Writes trials.nwb, the small NWB 2 file of the vignette, with h5py and
# NumPy (Debian's python3-h5py and python3-numpy):
#   /usr/bin/python3 write-trials-nwb.py
# Three units on 40 trials of 2 s, one every 3 s, each trial simulated on
# its own from an empty history in bins of 1 ms: every unit refractory,
# unit 0 exciting unit 1. Unit 2 was lost from 50 s to 65 s (its
# observation intervals have a gap there), and 84.5 s to 85 s are invalid
# times (an artifact, whose spikes stay in the file).
import datetime

import h5py
import numpy as np

rng = np.random.default_rng(20270101)
step = 0.001
lags = np.arange(1, 41) * step
refractory = -3.0 * np.exp(-lags / 0.005)
excite = 1.2 * np.exp(-lags / 0.01)
baseline = np.log([20.0, 12.0, 15.0])
# filters[i][j]: the effect of unit j's spikes on unit i.
filters = [[refractory, None, None],
           [excite, refractory, None],
           [None, None, refractory]]

trial_starts = np.arange(40) * 3.0
trial_length = 2.0
n_bins = int(round(trial_length / step))
spikes = [[], [], []]
for start in trial_starts:
    counts = np.zeros((3, n_bins), dtype=np.int64)
    for k in range(n_bins):
        for i in range(3):
            eta = baseline[i]
            for j in range(3):
                f = filters[i][j]
                if f is None:
                    continue
                reach = min(k, len(f))
                if reach:
                    eta += np.dot(counts[j, k - reach:k][::-1], f[:reach])
            counts[i, k] = rng.poisson(np.exp(eta) * step)
    for i in range(3):
        for k in np.nonzero(counts[i])[0]:
            left = start + k * step
            spikes[i].extend(np.sort(left + step * rng.random(counts[i, k])))

lost = (50.0, 65.0)
spikes[2] = [t for t in spikes[2] if not lost[0] <= t < lost[1]]
observed = [[(0.0, 120.0)], [(0.0, 120.0)], [(0.0, lost[0]), (lost[1], 120.0)]]


def strings(values):
    return np.array(values, dtype=h5py.string_dtype())


def table(group, neurodata_type, description, colnames):
    group.attrs["namespace"] = "core"
    group.attrs["neurodata_type"] = neurodata_type
    group.attrs["description"] = description
    group.attrs["colnames"] = strings(colnames)


with h5py.File("trials.nwb", "w") as f:
    f.attrs["namespace"] = "core"
    f.attrs["neurodata_type"] = "NWBFile"
    f.attrs["nwb_version"] = "2.6.0"
    f.attrs["object_id"] = "kelmora-vignette-trials"
    when = datetime.datetime(2027, 1, 1, tzinfo=datetime.timezone.utc)
    f["session_start_time"] = when.isoformat()
    f["timestamps_reference_time"] = when.isoformat()
    f["file_create_date"] = strings([when.isoformat()])
    f["identifier"] = "kelmora-vignette-trials"
    f["session_description"] = "Three simulated units on 40 trials"
    for name in ("acquisition", "analysis", "processing", "stimulus",
                 "general"):
        f.create_group(name)

    units = f.create_group("units")
    table(units, "Units", "Simulated units",
          ["spike_times", "obs_intervals", "quality"])
    units["id"] = np.arange(3, dtype=np.int64)
    units["spike_times"] = np.concatenate(
        [np.array(s, dtype=np.float64) for s in spikes])
    units["spike_times_index"] = np.cumsum(
        [len(s) for s in spikes]).astype(np.uint32)
    units["obs_intervals"] = np.array(sum(observed, []), dtype=np.float64)
    units["obs_intervals_index"] = np.cumsum(
        [len(o) for o in observed]).astype(np.uint8)
    units["quality"] = strings(["good", "good", "good"])

    trials = f.create_group("intervals/trials")
    table(trials, "TimeIntervals", "Trials", ["start_time", "stop_time",
                                              "condition"])
    trials["id"] = np.arange(40, dtype=np.int64)
    trials["start_time"] = trial_starts
    trials["stop_time"] = trial_starts + trial_length
    trials["condition"] = strings(["spontaneous"] * 40)

    invalid = f.create_group("intervals/invalid_times")
    table(invalid, "TimeIntervals", "Artifacts", ["start_time", "stop_time"])
    invalid["id"] = np.array([0], dtype=np.int64)
    invalid["start_time"] = np.array([84.5])
    invalid["stop_time"] = np.array([85.0])
