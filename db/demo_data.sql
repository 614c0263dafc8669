-- A small factory for the demo: run after app_schema.sql and erp_schema.sql have been
-- loaded into the databases qzp_work and newcrm (scripts/db-server.sh load-schemas --demo).
-- Demo logins (change them before real use): admin / admin888, the operators 123456.
-- Plan dates are relative to the day the data are loaded.

SET NAMES utf8mb4;

USE qzp_work;

INSERT INTO sys_roles (role_id, role_name, all_privileges) VALUES
  (1, '系统管理员', 1),
  (2, '称重员', 0),
  (3, '纸管登记员', 0),
  (4, '分组设置员', 0);

-- 100000 the module itself, 100001 paper tube register, 100002 weight-grouping settings.
INSERT INTO sys_role_privileges (role_id, priv_id, dept_id) VALUES
  (2, 100000, 0),
  (3, 100000, 0), (3, 100001, 0),
  (4, 100000, 0), (4, 100002, 0);

INSERT INTO org_employees
  (emp_id, disp_ord, emp_name, card_no, login_id, login_passwd, login_forbidden, left_flag) VALUES
  (1, 1, '系统管理员', '0000000001', 'admin', 'admin888', 0, 0),
  (2, 10, '张伟', '0012345678', 'zhangwei', '123456', 0, 0),
  (3, 11, '李娜', '0012345679', 'lina', '123456', 0, 0),
  (4, 12, '王芳', '0012345680', 'wangfang', '123456', 0, 1),
  (5, 13, '刘强', '0012345681', 'liuqiang', '123456', 1, 0),
  (6, 14, '陈静', '0012345682', 'chenjing', '', 0, 0);

INSERT INTO org_employee_role_map (emp_id, role_id) VALUES
  (1, 1),
  (2, 2), (2, 3),
  (3, 2),
  (4, 2),
  (5, 2),
  (6, 4);

-- Covering machines already known to the suite; the production database has a few more,
-- which the program adds on first use.
INSERT INTO machines (machine_num, machine_class, machine_position, machine_model, machine_attr, note, disp_ord) VALUES
  ('BF101', '包覆机', '一车间', '伟峰', '{"spindle_count":"120"}', NULL, 1),
  ('BF102', '包覆机', '一车间', '伟峰', '{"spindle_count":"120"}', NULL, 2),
  ('BF201', '包覆机', '二车间', '曼尼加图', '{"spindle_count":"096"}', NULL, 3),
  ('BF301', '包覆机', '三车间', '伟峰', '{"spindle_count":"144"}', NULL, 4),
  ('JT01', '加弹机', '二车间', '加弹机', NULL, '非包覆机', 5);

-- Paper tube weights of yesterday for the whole plan (the weighing functions fetch them),
-- and a first one of today.
INSERT INTO cy_tube_weights
  (product_date, machine_num, cy_no, cy_dir, tube_spec, tube_color, tube_weight_min, tube_weight_max) VALUES
  (CURDATE() - INTERVAL 1 DAY, 'BF101', 'CY2405A', 'S', 'φ38×230', '白色', 42.5000, 43.1000),
  (CURDATE() - INTERVAL 1 DAY, 'BF101', 'CY2405A', 'Z', 'φ38×230', '蓝色', 42.8000, 43.4000),
  (CURDATE() - INTERVAL 1 DAY, 'BF102', 'CY2405B', 'Z', 'φ42×250', '黄色', 51.0000, 51.6000),
  (CURDATE() - INTERVAL 1 DAY, 'BF103', 'CY2406C', 'S', 'φ38×230', '粉色', 42.2000, 42.9000),
  (CURDATE() - INTERVAL 1 DAY, 'BF103', 'CY2406D', 'S', 'φ42×250', '灰色', 50.6000, 51.2000),
  (CURDATE() - INTERVAL 1 DAY, 'BF201', 'CY2406C', 'S', 'φ38×230', '粉色', 42.4000, 43.0000),
  (CURDATE() - INTERVAL 1 DAY, 'BF201', 'CY2406C', 'Z', 'φ38×230', '绿色', 42.6000, 43.2000),
  (CURDATE() - INTERVAL 1 DAY, 'BF301', 'CY2406D', 'Z', 'φ42×250', '灰色', 50.8000, 51.5000),
  (CURDATE() - INTERVAL 1 DAY, 'BF305', 'CY2405A', 'S', 'φ38×230', '白色', 42.3000, 42.8000),
  (CURDATE() - INTERVAL 1 DAY, 'BF701', 'CY2405A', 'S', 'φ38×230', '白色', 42.7000, 43.3000),
  (CURDATE() - INTERVAL 1 DAY, 'BF701', 'CY2405A', 'Z', 'φ38×230', '蓝色', 42.9000, 43.5000),
  (CURDATE() - INTERVAL 1 DAY, 'BF702', 'CY2405B', 'Z', 'φ42×250', '黄色', 51.2000, 51.9000),
  (CURDATE(), 'BF101', 'CY2405A', 'S', 'φ38×230', '白色', 42.6000, 43.0000);

INSERT INTO lcy_weight_group
  (grp_name, grp_class, create_time, cy_no, cy_dir, netw_low_limit, filter_min, filter_max, weights) VALUES
  ('CY2405A-S', '其它经纱', NOW() - INTERVAL 1 DAY, 'CY2405A', 'S', 800.0, 950.0, 1050.0, NULL);

USE newcrm;

INSERT INTO ct_machine (id, number, type) VALUES
  (1, 101, 'WF120'),
  (2, 102, 'WF120'),
  (3, 201, 'SM096'),
  (4, 301, 'WF144'),
  (5, 305, 'WF120'),
  (6, 701, 'SM096'),
  (7, 702, 'WF120'),
  (8, 103, 'WF120'),
  (9, 202, 'SM096');

-- p302 "1" double covering; p294/p300 twist of the first/second covering (1 S, 2 Z);
-- p28/p29 and p297/p299 tube specification and colour of the first/second covering.
INSERT INTO ct_technology (id, batch_num, parameters_json) VALUES
  (1, 'CY2405A', '{"p302":"0","p294":"1","p28":"φ38×230","p29":"白色","p300":"2","p297":"φ38×230","p299":"蓝色"}'),
  (2, 'CY2405B', '{"p302":"1","p294":"2","p28":"φ42×250","p29":"黄色","p300":"1","p297":"","p299":""}'),
  (3, 'CY2406C', '{"p302":"0","p294":"1","p28":"φ38×230","p29":"粉色","p300":"2","p297":"φ38×230","p299":"绿色"}'),
  (4, 'CY2406D', '{"p302":"1","p294":"1","p28":"","p29":"","p300":"2","p297":"φ42×250","p299":"灰色"}'),
  (5, 'CY2406E', '{"p302":"0","p294":"1","p28":"φ40×240","p29":"橙色","p300":"2","p297":"φ40×240","p299":"紫色"}');

INSERT INTO ct_plan (id, date_time, note) VALUES
  (1, CURDATE() - INTERVAL 1 DAY, NULL),
  (2, CURDATE(), NULL),
  (3, CURDATE() + INTERVAL 1 DAY, NULL),
  (4, CURDATE() - INTERVAL 2 DAY, NULL),
  (5, CURDATE() - INTERVAL 3 DAY, NULL);

-- Today and the three days before, the same plan in every workshop: BF101 one lot with
-- both twists, BF102 double-covered, BF103 three lots, BF702 without a lower twist.
INSERT INTO ct_plan_detail (plan_id, machine_id, plan_action_technology_id, up_nian, down_nian)
SELECT p.id, d.machine_id, d.technology_id, d.up_nian, d.down_nian
FROM ct_plan p
JOIN (
  SELECT 1 AS seq, 1 AS machine_id, 1 AS technology_id, 1 AS up_nian, 2 AS down_nian
  UNION ALL SELECT 2, 2, 2, 2, 2
  UNION ALL SELECT 3, 8, 3, 1, 1
  UNION ALL SELECT 4, 8, 4, 1, 1
  UNION ALL SELECT 5, 8, 5, 2, 2
  UNION ALL SELECT 6, 3, 3, 1, 2
  UNION ALL SELECT 7, 4, 4, 2, 2
  UNION ALL SELECT 8, 5, 1, 1, 1
  UNION ALL SELECT 9, 6, 1, 1, 2
  UNION ALL SELECT 10, 7, 2, 2, 0
) d
WHERE p.id IN (1, 2, 4, 5)
ORDER BY p.id, d.seq;

INSERT INTO ct_plan_detail (plan_id, machine_id, plan_action_technology_id, up_nian, down_nian) VALUES
  (3, 1, 3, 1, 2),
  (3, 3, 4, 2, 2),
  (3, 6, 3, 1, 2);

-- Warp-yarn weighing: yesterday's tubes of machine BF202 (no production plan of its own,
-- so its lot is the group's), which weighs the lot CY2406E
-- (the demo's weight group with its few hundred bobbins is a group file that
-- scripts/demo.sh puts in place).
USE qzp_work;

INSERT INTO cy_tube_weights
  (product_date, machine_num, cy_no, cy_dir, tube_spec, tube_color, tube_weight_min, tube_weight_max) VALUES
  (CURDATE() - INTERVAL 1 DAY, 'BF202', 'CY2406E', 'S', 'φ54×280', '红色', 85.2000, 86.0000);

-- Partition rules of the customer 维络: class B bands derived with the ratio 1.09 in the
-- first, entered by hand (no ratio) in the second.
USE qzp_work;

INSERT INTO wl_wp_rules (rule_name, cy_no_a, cy_dir_a, cy_no_b, cy_dir_b, weight_ratio) VALUES
  ('维络40D', 'WL40A', 'S捻', 'WL40B', 'S捻', 1.09),
  ('维络70D', 'WL70A', 'Z捻', 'WL70B', 'Z捻', 0.00);

INSERT INTO wl_wp_ranges (rule_name, A_minW, A_maxW, B_minW, B_maxW) VALUES
  ('维络40D', 900.0, 950.0, 981.0, 1036.0),
  ('维络40D', 950.0, 1000.0, 1036.0, 1090.0),
  ('维络40D', 1000.0, 1050.0, 1090.0, 1145.0),
  ('维络40D', 1050.0, 1100.0, 1145.0, 1199.0),
  ('维络70D', 1400.0, 1450.0, 1500.0, 1560.0),
  ('维络70D', 1450.0, 1500.0, 1560.0, 1620.0),
  ('维络70D', 1500.0, 1550.0, 1620.0, 1680.0),
  ('维络70D', 1550.0, 1600.0, 1680.0, 1740.0),
  ('维络70D', 1600.0, 1650.0, 1740.0, 1800.0);

-- Sixty days of weighing records for the quality analysis (称重质量分析): six covering machines,
-- 36 bobbins each a day, nets around 1000 g. BF301 spreads wider than the others, and BF201
-- starts to drift upwards 30 days ago (0.6 g a day). Every 40th bobbin of BF702 was weighed
-- without a tube weight. Made on the server from a number sequence.
USE qzp_work;

INSERT INTO lcy_weight_rec (cy_no, cy_dir, product_date, machine_num, gross_w, tube_w, weighter, rec_time)
SELECT r.cy_no, r.cy_dir, r.product_date, r.machine_num,
       r.net + COALESCE(r.tube_w, 0), r.tube_w, r.weighter,
       TIMESTAMP(r.product_date) + INTERVAL (21600 + r.k * 200) SECOND
FROM (
  SELECT ELT(m + 1, 'BF101', 'BF102', 'BF103', 'BF201', 'BF301', 'BF702') AS machine_num,
         ELT(m + 1, 'CY2405A', 'CY2405B', 'CY2406C', 'CY2406C', 'CY2406D', 'CY2405B') AS cy_no,
         IF(m = 0 AND (seq DIV 6) MOD 2 = 1, 'Z', ELT(m + 1, 'S', 'Z', 'S', 'Z', 'Z', 'Z')) AS cy_dir,
         CURDATE() - INTERVAL (59 - d) DAY AS product_date,
         IF(m = 5 AND (seq DIV 6) MOD 40 = 0, NULL,
            ELT(m + 1, 42.8, 51.3, 42.6, 42.7, 51.1, 51.5)) AS tube_w,
         ROUND(1000 + ELT(m + 1, 0.0, 3.0, -2.0, 0.0, 0.0, 1.0)
               + IF(m = 3 AND d >= 30, (d - 29) * 0.6, 0)
               + IF(m = 4, 1.8, 1.0) * noise, 1) AS net,
         IF(seq MOD 2 = 0, '张伟', '李娜') AS weighter,
         k
  FROM (
    SELECT seq, seq MOD 6 AS m, seq DIV 216 AS d, seq MOD 216 AS k,
           -- two uniform parts: a bell-like spread of about ±10 g
           (CAST((seq * 7919) MOD 101 AS SIGNED) + CAST((seq * 104729) MOD 103 AS SIGNED) - 102) / 10 AS noise
    FROM seq_0_to_12959
  ) s
) r;
